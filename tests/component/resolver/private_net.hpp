#pragma once

// True when this test process runs in a network namespace of its own (loopback only, so
// that the test name server can have port 53) and a mount namespace whose /etc/resolv.conf
// names that server at 127.0.0.1 and whose /etc/hosts holds kHostsFileName.
bool HasPrivateNameServer();

inline constexpr const char* kHostsFileName = "hosts-file.test";  // 127.0.0.3 in /etc/hosts
