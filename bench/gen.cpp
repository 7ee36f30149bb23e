// SPDX-License-Identifier: Apache-2.0
// Writes a deterministic stream of audit records, as the daemon hands them to
// a plugin, with the mix of a busy host: syscall events of several records
// ended by EOE, logins and other user-space messages that succeed and fail,
// AVC and FANOTIFY denials, and now and then an anomaly or a response.
//
// usage: bench_gen [--events N] [--seed S] [--form raw|enriched]
//                  [--corpus busy|sessions] [--spacing MICROSECONDS]
//                  [--start EPOCH] [--counts PATH]
//                  [--nodes N] [--node-lag MILLISECONDS]
//                  [--interleave N] [--no-eoe]
// The stamps start at --start (default: now) and move on --spacing (default
// 20) microseconds an event, so libauparse sees a live stream. --nodes
// spreads the events over N other hosts in turn, as a daemon that receives
// them writes them (node=host0 ...), host k's clock --node-lag times k
// behind host0's. --counts
// writes the counts a classifier must reach that follow from the record
// types alone.
//
// --interleave N writes the records of N events at once, a record of one
// picked at random at each step, as a busy kernel does when its processes
// wait between the records of their own events: nearly every record then
// comes after records of other events. --no-eoe leaves out EOE and
// PROCTITLE, as a kernel before 3.x writes them: libauparse then completes
// an event of several records only when a record stamped five seconds later
// comes, or by ageing it.
//
// The sessions corpus is the busy one with an ssh or cron session begun in
// about one event of a thousand, its records as a host without syscall rules
// writes them: each its own event, the kernel's LOGIN among them with no
// SYSCALL after it. libauparse 4.0 waits for those until the LOGIN is five
// seconds old by the stamps, and holds every event behind it as long, so
// what it costs depends on how many events five seconds hold: the spacing.

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

namespace {

// splitmix64: small, fast and the same on every machine.
uint64_t rng_state;

uint64_t next_random() {
    uint64_t z = (rng_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

unsigned pick(unsigned n) {
    return static_cast<unsigned>(next_random() % n);
}

bool chance(unsigned percent) {
    return pick(100) < percent;
}

struct expected_counts {
    uint64_t total, avc, fanotify, logins_success, logins_failed, anomaly, response;
};

expected_counts expected;
bool enriched = false;
bool sessions = false;
bool no_eoe = false;
std::string out;
char stamp[48];
char node[32]; // "node=hostK " or empty

struct user_entry {
    unsigned id;
    const char* name;
};
constexpr user_entry users[] = {{0, "root"},      {1000, "ann"}, {1001, "bob"},
                                {33, "www-data"}, {104, "bind"}, {4294967295u, "unset"}};
constexpr const char* programs[][2] = {{"cat", "/usr/bin/cat"},
                                       {"bash", "/usr/bin/bash"},
                                       {"sshd", "/usr/sbin/sshd"},
                                       {"nginx", "/usr/sbin/nginx"},
                                       {"python3", "/usr/bin/python3.11"},
                                       {"cron", "/usr/sbin/cron"},
                                       {"systemd", "/usr/lib/systemd/systemd"},
                                       {"ls", "/usr/bin/ls"}};
constexpr const char* paths[] = {"/etc/shadow",       "/etc/passwd",
                                 "/var/log/auth.log", "/home/ann/.ssh/id_ed25519",
                                 "/tmp/x.lock",       "/usr/lib/x86_64-linux-gnu/libc.so.6",
                                 "/etc/ld.so.cache",  "/var/www/html/index.html"};
constexpr const char* hosts[] = {"10.0.0.5", "10.0.0.6", "192.168.1.20", "2001:db8::7", "?"};

void add(const char* text) {
    out += text;
}

void addf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void addf(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out.append(buf, n < 0 ? 0 : (static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1));
}

void header(const char* type) {
    addf("%stype=%s msg=audit(%s): ", node, type, stamp);
}

// Ends a record; in the enriched form the interpreted fields follow a 0x1D.
void end_record(const std::string& interpreted) {
    if (enriched && !interpreted.empty()) {
        out += '\x1d';
        out += interpreted;
    }
    out += '\n';
}

std::string names_of(const user_entry& u) {
    std::string s;
    s.reserve(200);
    const char* keys[] = {"AUID", "UID", "GID", "EUID", "SUID", "FSUID", "EGID", "SGID", "FSGID"};
    for (const char* k : keys) {
        if (!s.empty()) {
            s += ' ';
        }
        s += k;
        s += "=\"";
        s += u.name;
        s += '"';
    }
    return s;
}

void proctitle(const char* comm) {
    if (no_eoe) {
        return;
    }
    header("PROCTITLE");
    add("proctitle=");
    for (const char* p = comm; *p != '\0'; ++p) {
        addf("%02X", static_cast<unsigned char>(*p));
    }
    add("002D2D6E6F2D70616765720000");
    end_record("");
}

void eoe() {
    if (no_eoe) {
        return;
    }
    header("EOE");
    end_record("");
}

struct syscall_kind {
    unsigned number;
    const char* name;
    unsigned items;
};
constexpr syscall_kind syscalls[] = {{257, "openat", 1},   {59, "execve", 2}, {42, "connect", 0},
                                     {263, "unlinkat", 2}, {4, "stat", 1},    {90, "chmod", 1}};

void syscall_record(const syscall_kind& sc, bool ok, const user_entry& u, unsigned prog,
                    unsigned pid) {
    header("SYSCALL");
    const int exit_code = ok ? static_cast<int>(pick(40)) : -static_cast<int>(1 + pick(13));
    addf("arch=c000003e syscall=%u success=%s exit=%d a0=ffffff9c a1=7ffd%08x a2=%x a3=0 "
         "items=%u ppid=%u pid=%u auid=%u uid=%u gid=%u euid=%u suid=%u fsuid=%u egid=%u "
         "sgid=%u fsgid=%u tty=%s ses=%u comm=\"%s\" exe=\"%s\" subj=unconfined key=%s",
         sc.number, ok ? "yes" : "no", exit_code, pick(1u << 30), pick(0x800), sc.items,
         1 + pick(2000), pid, u.id, u.id, u.id, u.id, u.id, u.id, u.id, u.id, u.id,
         u.id == 0 ? "(none)" : "pts0", u.id == 4294967295u ? 4294967295u : 1 + pick(50),
         programs[prog][0], programs[prog][1], chance(30) ? "\"watched\"" : "(null)");
    end_record(std::string("ARCH=x86_64 SYSCALL=") + sc.name + " " + names_of(u));
}

void path_record(unsigned item, const user_entry& u) {
    header("PATH");
    addf("item=%u name=\"%s\" inode=%u dev=08:01 mode=0100644 ouid=%u ogid=%u rdev=00:00 "
         "nametype=%s cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0",
         item, paths[pick(8)], 100000 + pick(900000), u.id, u.id, item == 0 ? "NORMAL" : "PARENT");
    end_record(std::string("OUID=\"") + u.name + "\" OGID=\"" + u.name + "\"");
}

void syscall_event() {
    const syscall_kind& sc = syscalls[pick(6)];
    const user_entry& u = users[pick(5)];
    const unsigned prog = pick(8);
    const unsigned pid = 300 + pick(60000);
    syscall_record(sc, !chance(20), u, prog, pid);
    if (sc.number == 59) {
        header("EXECVE");
        addf("argc=3 a0=\"%s\" a1=\"-c\" a2=\"echo hello\"", programs[prog][0]);
        end_record("");
    }
    if (sc.number == 42) {
        header("SOCKADDR");
        addf("saddr=02000016%08X0000000000000000", static_cast<unsigned>(next_random()));
        end_record("SADDR={ saddr_fam=inet laddr=10.0.0.5 lport=22 }");
    } else {
        header("CWD");
        add("cwd=\"/home/ann\"");
        end_record("");
    }
    for (unsigned i = 0; i < sc.items; ++i) {
        path_record(i, u);
    }
    proctitle(programs[prog][0]);
    eoe();
}

// AVC or FANOTIFY first, then the syscall that caused it.
void denial_event(bool avc) {
    const user_entry& u = users[pick(5)];
    const unsigned prog = pick(8);
    const unsigned pid = 300 + pick(60000);
    if (avc) {
        header("AVC");
        addf("avc:  denied  { %s } for  pid=%u comm=\"%s\" name=\"%s\" dev=\"sda1\" ino=%u "
             "scontext=system_u:system_r:httpd_t:s0 tcontext=unconfined_u:object_r:user_home_t:s0 "
             "tclass=file permissive=%u",
             chance(50) ? "read" : "write", pid, programs[prog][0], "index.html",
             1000 + pick(100000), chance(10) ? 1 : 0);
        end_record("");
        ++expected.avc;
    } else {
        header("FANOTIFY");
        addf("resp=2 fan_type=1 fan_info=%X subj_trust=2 obj_trust=2", pick(64));
        end_record("RESP=deny FAN_TYPE=rule_info FAN_INFO=17 SUBJ_TRUST=unknown OBJ_TRUST=unknown");
        ++expected.fanotify;
    }
    syscall_record(syscalls[0], false, u, prog, pid);
    proctitle(programs[prog][0]);
    eoe();
}

// One record written by a user-space program through libaudit.
void user_event() {
    struct kind {
        const char* type;
        const char* op;
    };
    constexpr kind kinds[] = {{"USER_LOGIN", "login"},
                              {"USER_AUTH", "PAM:authentication"},
                              {"USER_ACCT", "PAM:accounting"},
                              {"CRED_ACQ", "PAM:setcred"},
                              {"CRED_DISP", "PAM:setcred"},
                              {"CRED_REFR", "PAM:setcred"},
                              {"USER_START", "PAM:session_open"},
                              {"USER_END", "PAM:session_close"},
                              {"USER_CMD", "cmd"}};
    // Logins take a larger share than the rest.
    const unsigned k = chance(30) ? 0 : pick(9);
    const bool ok = !chance(k == 0 ? 30 : 10);
    const user_entry& u = users[pick(3)];
    const char* host = hosts[pick(5)];
    header(kinds[k].type);
    if (k == 0) {
        addf("pid=%u uid=0 auid=%u ses=%u subj=unconfined msg='op=login %s%s%s "
             "exe=\"/usr/sbin/sshd\" "
             "hostname=%s addr=%s terminal=ssh res=%s'",
             300 + pick(60000), ok ? u.id : 4294967295u, ok ? 1 + pick(50) : 4294967295u,
             ok ? "id=" : "acct=\"", ok ? std::to_string(u.id).c_str() : u.name, ok ? "" : "\"",
             host, host, ok ? "success" : "failed");
        ++(ok ? expected.logins_success : expected.logins_failed);
    } else if (k == 8) {
        addf("pid=%u uid=%u auid=%u ses=%u subj=unconfined msg='cwd=\"/home/%s\" cmd=%s "
             "exe=\"/usr/bin/sudo\" terminal=pts/0 res=%s'",
             300 + pick(60000), u.id, u.id, 1 + pick(50), u.name,
             "73797374656D63746C20737461747573", ok ? "success" : "failed");
    } else {
        addf("pid=%u uid=0 auid=%u ses=%u subj=unconfined msg='op=%s grantors=pam_unix acct=\"%s\" "
             "exe=\"/usr/sbin/sshd\" hostname=%s addr=%s terminal=ssh res=%s'",
             300 + pick(60000), u.id, 1 + pick(50), kinds[k].op, u.name, host, host,
             ok ? "success" : "failed");
    }
    end_record(std::string("UID=\"root\" AUID=\"") + u.name + "\"");
}

void anomaly_event() {
    const user_entry& u = users[1 + pick(2)];
    switch (pick(4)) {
    case 0: {
        // A kernel anomaly inside a syscall: an event of no kind. (Not
        // ANOM_ABEND: it comes without EOE, and libauparse then holds every
        // later event until it ages out, which would measure that wait.)
        const unsigned prog = pick(8);
        const unsigned pid = 300 + pick(60000);
        header("ANOM_PROMISCUOUS");
        addf("dev=eth0 prom=256 old_prom=0 auid=%u uid=0 gid=0 ses=%u", u.id, 1 + pick(50));
        end_record(std::string("AUID=\"") + u.name + "\" UID=\"root\" GID=\"root\"");
        syscall_record(syscalls[2], true, users[0], prog, pid);
        proctitle(programs[prog][0]);
        eoe();
        break;
    }
    case 1:
        header("ANOM_LOGIN_FAILURES");
        addf(
            "pid=%u uid=0 auid=4294967295 ses=4294967295 subj=unconfined msg='op=anomaly "
            "acct=\"%s\" exe=\"/usr/sbin/sshd\" hostname=? addr=10.0.0.6 terminal=ssh res=success'",
            300 + pick(60000), u.name);
        end_record("UID=\"root\" AUID=\"unset\"");
        ++expected.anomaly;
        break;
    case 2:
        header("ANOM_EXEC");
        addf("pid=%u uid=0 auid=%u ses=%u subj=unconfined msg='op=exec path=\"/tmp/.x\" "
             "exe=\"/usr/sbin/fapolicyd\" res=success'",
             300 + pick(60000), u.id, 1 + pick(50));
        end_record("UID=\"root\"");
        ++expected.anomaly;
        break;
    default:
        header(chance(50) ? "RESP_KILL_PROC" : "RESP_ACCT_LOCK");
        addf("pid=%u uid=0 auid=0 ses=1 subj=unconfined msg='op=respond acct=\"%s\" res=success'",
             300 + pick(60000), u.name);
        end_record("UID=\"root\" AUID=\"root\"");
        ++expected.response;
        break;
    }
}

// A log-in's records, one event each, in the order PAM and the kernel write
// them: accounting and credentials as the program writes them through
// libaudit (audit_log_acct_message) before the log-in uid is set, the
// kernel's LOGIN when pam_loginuid sets it, then the session's records under
// the new uid. cron writes no role change and no USER_LOGIN.
enum class session_step { account, credentials, login_uid, role, start, login };
constexpr session_step ssh_session[] = {session_step::account,   session_step::credentials,
                                        session_step::login_uid, session_step::role,
                                        session_step::start,     session_step::login};
constexpr session_step cron_session[] = {session_step::account, session_step::credentials,
                                         session_step::login_uid, session_step::start};

struct session_state {
    const session_step* steps = nullptr;
    size_t left = 0; // records still to write
    bool ssh = false;
    unsigned pid = 0, ses = 0;
    const user_entry* user = nullptr;
    const char* host = nullptr;
};
session_state session;

void begin_session() {
    session.ssh = chance(50);
    session.steps = session.ssh ? ssh_session : cron_session;
    session.left = session.ssh ? std::size(ssh_session) : std::size(cron_session);
    session.pid = 300 + pick(60000);
    session.ses = 1 + pick(5000);
    session.user = &users[pick(3)];
    session.host = hosts[pick(4)];
}

// A user-space record: pid=, uid=, auid=, ses= and subj= are the kernel's,
// msg='...' the program's own text.
void session_user_record(const char* type, bool logged_in, const std::string& text) {
    const user_entry& u = *session.user;
    header(type);
    if (logged_in) {
        addf("pid=%u uid=0 auid=%u ses=%u subj=unconfined msg='%s'", session.pid, u.id, session.ses,
             text.c_str());
    } else {
        addf("pid=%u uid=0 auid=4294967295 ses=4294967295 subj=unconfined msg='%s'", session.pid,
             text.c_str());
    }
    end_record(std::string("UID=\"root\" AUID=\"") + (logged_in ? u.name : "unset") + "\"");
}

void session_record() {
    const user_entry& u = *session.user;
    const std::string acct = std::string(" acct=\"") + u.name + "\"";
    const std::string where =
        session.ssh ? std::string(" exe=\"/usr/sbin/sshd\" hostname=") + session.host +
                          " addr=" + session.host + " terminal=ssh res=success"
                    : std::string(" exe=\"/usr/sbin/cron\" hostname=? addr=? terminal=cron "
                                  "res=success");
    const session_step step = *session.steps++;
    --session.left;
    switch (step) {
    case session_step::account:
        session_user_record("USER_ACCT", false,
                            "op=PAM:accounting grantors=pam_permit" + acct + where);
        break;
    case session_step::credentials:
        session_user_record("CRED_ACQ", false, "op=PAM:setcred grantors=pam_permit" + acct + where);
        break;
    case session_step::login_uid:
        header("LOGIN");
        addf("pid=%u uid=0 subj=unconfined old-auid=4294967295 auid=%u tty=(none) "
             "old-ses=4294967295 ses=%u res=1",
             session.pid, u.id, session.ses);
        end_record(std::string("UID=\"root\" OLD-AUID=\"unset\" AUID=\"") + u.name + "\"");
        break;
    case session_step::role:
        session_user_record("USER_ROLE_CHANGE", true,
                            "pam: default-context=unconfined_u:unconfined_r:unconfined_t:s0 "
                            "selected-context=unconfined_u:unconfined_r:unconfined_t:s0" +
                                where);
        break;
    case session_step::start:
        session_user_record("USER_START", true,
                            "op=PAM:session_open grantors=pam_loginuid,pam_keyinit,pam_limits,"
                            "pam_unix" +
                                acct + where);
        break;
    case session_step::login:
        session_user_record("USER_LOGIN", true,
                            "op=login id=" + std::to_string(u.id) +
                                " exe=\"/usr/sbin/sshd\" hostname=? addr=" + session.host +
                                " terminal=/dev/pts/" + std::to_string(pick(8)) + " res=success");
        ++expected.logins_success;
        break;
    }
}

void one_event() {
    if (sessions && session.left == 0 && pick(1000) == 0) {
        begin_session();
    }
    if (session.left > 0) {
        session_record();
        ++expected.total;
        return;
    }
    const unsigned roll = pick(1000);
    if (roll < 600) {
        syscall_event();
    } else if (roll < 640) {
        denial_event(true);
    } else if (roll < 660) {
        denial_event(false);
    } else if (roll < 985) {
        user_event();
    } else {
        anomaly_event();
    }
    ++expected.total;
}

} // namespace

int main(int argc, char** argv) {
    uint64_t events = 200000;
    uint64_t seed = 1;
    uint64_t spacing_us = 20;
    long long start = static_cast<long long>(time(nullptr));
    const char* counts_path = nullptr;
    uint64_t nodes = 0;
    long long node_lag_ms = 0;
    uint64_t interleave = 1;
    for (int i = 1; i < argc; ++i) {
        const char* const option = argv[i];
        if (strcmp(option, "--no-eoe") == 0) {
            no_eoe = true;
            continue;
        }
        if (i + 1 == argc) {
            fprintf(stderr, "bench_gen: %s wants a value\n", option);
            return 2;
        }
        const char* const value = argv[++i];
        if (strcmp(option, "--events") == 0) {
            events = strtoull(value, nullptr, 10);
        } else if (strcmp(option, "--seed") == 0) {
            seed = strtoull(value, nullptr, 10);
        } else if (strcmp(option, "--form") == 0) {
            enriched = strcmp(value, "enriched") == 0;
        } else if (strcmp(option, "--corpus") == 0) {
            sessions = strcmp(value, "sessions") == 0;
            if (!sessions && strcmp(value, "busy") != 0) {
                fprintf(stderr, "bench_gen: no corpus %s (busy, sessions)\n", value);
                return 2;
            }
        } else if (strcmp(option, "--spacing") == 0) {
            spacing_us = strtoull(value, nullptr, 10);
        } else if (strcmp(option, "--start") == 0) {
            start = strtoll(value, nullptr, 10);
        } else if (strcmp(option, "--counts") == 0) {
            counts_path = value;
        } else if (strcmp(option, "--nodes") == 0) {
            nodes = strtoull(value, nullptr, 10);
        } else if (strcmp(option, "--node-lag") == 0) {
            node_lag_ms = strtoll(value, nullptr, 10);
        } else if (strcmp(option, "--interleave") == 0) {
            interleave = strtoull(value, nullptr, 10);
        } else {
            fprintf(stderr, "bench_gen: unknown option %s\n", option);
            return 2;
        }
    }
    rng_state = seed;
    out.reserve(1 << 20);
    const uint64_t serial_base = 1000 + pick(100000);
    // Each writer holds the records of one event and how far they are
    // written; with one writer, every event is written whole in its turn.
    struct writer {
        std::string records;
        size_t at = 0;
    };
    std::vector<writer> writers(interleave > 0 ? interleave : 1);
    std::string mixed;
    uint64_t n = 0;
    size_t busy = 0;
    while (n < events || busy > 0) {
        writer& w = writers[writers.size() > 1 ? pick(static_cast<unsigned>(writers.size())) : 0];
        if (w.at == w.records.size()) {
            if (n == events) {
                continue;
            }
            const uint64_t host = nodes > 0 ? n % nodes : 0;
            if (nodes > 0) {
                snprintf(node, sizeof node, "node=host%" PRIu64 " ", host);
            }
            // Microseconds after start by the host's clock, which may be
            // before it.
            const long long us = static_cast<long long>(n * spacing_us) -
                                 static_cast<long long>(host) * node_lag_ms * 1000;
            const long long floor_s = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
            snprintf(stamp, sizeof stamp, "%lld.%03u:%" PRIu64, start + floor_s,
                     static_cast<unsigned>((us - floor_s * 1000000) / 1000), serial_base + n);
            out.clear();
            one_event();
            w.records.swap(out);
            w.at = 0;
            ++n;
            ++busy;
        }
        const size_t end = w.records.find('\n', w.at) + 1;
        mixed.append(w.records, w.at, end - w.at);
        w.at = end;
        busy -= w.at == w.records.size() ? 1 : 0;
        if (mixed.size() > (1 << 20) - 8192) {
            fwrite(mixed.data(), 1, mixed.size(), stdout);
            mixed.clear();
        }
    }
    fwrite(mixed.data(), 1, mixed.size(), stdout);
    if (fflush(stdout) != 0) {
        return 1;
    }
    if (counts_path != nullptr) {
        FILE* f = fopen(counts_path, "w");
        if (f == nullptr) {
            return 1;
        }
        fprintf(f,
                "events.total_count %" PRIu64 "\nevents.avc_count %" PRIu64
                "\nevents.fanotify_count %" PRIu64 "\nevents.logins_success %" PRIu64
                "\nevents.logins_failed %" PRIu64 "\nevents.anomaly_count %" PRIu64
                "\nevents.response_count %" PRIu64 "\n",
                expected.total, expected.avc, expected.fanotify, expected.logins_success,
                expected.logins_failed, expected.anomaly, expected.response);
        fclose(f);
    }
    return 0;
}
