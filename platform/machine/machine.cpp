/*
 * Caller::self takes the effective user id and process id.
 */
#include "platform/machine/machine.h"

#include <unistd.h>

namespace platform::machine {

Caller Caller::self() { return {geteuid(), getpid()}; }

}  // namespace platform::machine
