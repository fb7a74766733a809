#pragma once

// What the machine itself costs a relay, measured beside it so that the relay's figures can be
// read against a floor: the kernel's work to take bytes from one loopback TCP connection and
// give them to another, and AES-128-GCM sealing them in full TLS records.
namespace benchsupport {

// CPU seconds per GiB of a thread that receives from one loopback connection into a 64 KiB
// buffer and sends to another, nothing else.
double LoopbackCopyCpuPerGiB(unsigned long long bytes);

// CPU seconds per GiB of sealing 16 KiB records with AES-128-GCM.
double AesGcmCpuPerGiB(unsigned long long bytes);

}  // namespace benchsupport
