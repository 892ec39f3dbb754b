#pragma once

namespace qv::test {

// The session token the backend hands out in the tests of the session and the outbox.
inline constexpr const char* kSessionToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

}  // namespace qv::test
