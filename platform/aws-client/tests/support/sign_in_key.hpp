#pragma once
// Test support: the P-256 key a console sign-in cache holds in these tests.

#include <string>

namespace halvion::awsc::testing {

// Made for these tests, in the PEM form the cache stores.
inline const std::string kKey =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEICEc5SCdVWHn3Imi1hN+s/y+gQ3sRogxnm7bGZsGWo5goAoGCCqGSM49\n"
    "AwEHoUQDQgAEwpDR5Ns0AufGGFiCoba623c6eQLkITbt1zjm1DB++OX8QZZK08i5\n"
    "NFayfD5/FzIbGWOzt4B3hA9khzBkMvrcCw==\n"
    "-----END EC PRIVATE KEY-----\n";

}  // namespace halvion::awsc::testing
