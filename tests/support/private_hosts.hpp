#pragma once

// A test program that links this has a private /etc/hosts, made before main.
// True when it names multi.test with 127.0.0.2 and 127.0.0.1, and example.test,
// sub.example.test and badexample.test with 127.0.0.1.
bool HasPrivateHosts();
