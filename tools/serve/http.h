// The HTTP face of `tervin serve` (cpp-httplib): the JSON API, the event
// stream and the web view, on threads of its own. Handlers read the live data
// of the Service and queue inputs; none of them touches the plant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service.h"

namespace tervin::serve {

class HttpServer {
 public:
  explicit HttpServer(Service& service);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds to "HOST:PORT" (port 0: any free port); false with the reason.
  bool bind(const std::string& where, std::string& error);
  // The address bound, as a URL ("http://127.0.0.1:8080/").
  std::string url() const;
  // Serves on a thread of its own until stop().
  void start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A time as the API takes it: milliseconds since 1970, an ISO 8601 UTC time
// (2026-12-26T10:00:00Z, seconds optional) or an age before now ("-10m",
// "-90s", "-2h", "-600"); false when malformed.
bool parseSince(const std::string& text, int64_t& ms);

// "HOST:PORT" (or "[V6]:PORT") into its parts; false when malformed.
bool parseHostPort(const std::string& text, std::string& host, int& port);

}  // namespace tervin::serve
