#pragma once

// True when /etc/hosts of this test process names multi.test with 127.0.0.2 and 127.0.0.1.
bool HasPrivateHosts();
