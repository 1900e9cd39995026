#pragma once
// Loopback TCP ports: picking one the system calls free, and knocking on one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace velmo::platform {

// Binds 127.0.0.1 port 0 (backlog 128), reads the port the system gave and closes the listener.
// Errors: "找不到空闲端口：{}" when binding fails, the system's text alone when the address cannot
// be read. The port is free only at that instant.
std::expected<uint16_t, std::string> pick_loopback_port();

// Whether a TCP connection to 127.0.0.1:port completes within `limit`; closed at once, nothing
// sent. Port 0 is never tried.
bool probe_loopback_port(uint16_t port, std::chrono::milliseconds limit);

}  // namespace velmo::platform
