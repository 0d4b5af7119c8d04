// The signature checker as the helper runs it in itself: libcrypto loaded on
// first use.
#include "platform/security/security.h"

int main() { return platform::security::runSignatureChecker(); }
