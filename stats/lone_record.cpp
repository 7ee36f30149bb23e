// SPDX-License-Identifier: Apache-2.0
#include "stats/lone_record.h"

#include <libaudit.h>

bool may_be_lone(int type) {
    return type == AUDIT_USER || type == AUDIT_LOGIN;
}

bool is_closed_lone_record(auparse_state_t* au) {
    // A LOGIN record with a SYSCALL and an EOE counts three, so it is refused here.
    if (!may_be_lone(auparse_get_type(au)) || auparse_get_num_records(au) != 2) {
        return false;
    }
    // Read before the rewind, as auparse_get_type answers for the record under the cursor.
    const bool eoe = auparse_next_record(au) > 0 && auparse_get_type(au) == AUDIT_EOE;
    (void)auparse_first_record(au);
    return eoe;
}
