// The object the XPC tests export, shared by the tests and their peer program.
#pragma once

namespace xpctest {

inline constexpr const char* kInterface = "org.kalvento.XpcTest";
inline constexpr const char* kPath = "/org/kalvento/XpcTest";

}  // namespace xpctest
