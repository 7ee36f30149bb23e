// SPDX-License-Identifier: Apache-2.0
/* The baseline plugin for the flood: reads standard input in reads of the
 * same size as tallyport's and throws it away. */
#include <unistd.h>

int main(void) {
    static char buf[8970];
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}
