#pragma once
// The network side of the web server. Accepts connections on the bound
// address and serves each one from a few I/O threads: reads every request
// whole within the deadline and size limits of ServerOptions, answers framing
// faults itself (400, 413, 414, 431, then closes the connection) and hands
// each whole request to the handler on a bounded pool of threads. Answers on
// one connection go out in the order the requests came, head and body in one
// write with Nagle's delay off. Range headers are not honoured: every answer
// is the whole body. Boost.Beast stays inside transport.cpp.

#include <functional>
#include <memory>

#include "app/web/http.h"
#include "app/web/server.h"

namespace glants::web {

class HttpTransport {
 public:
  // `handler` turns a request into its answer; it runs on the handler pool and
  // may block. An exception from it answers a generic 500.
  HttpTransport(ServerOptions options, std::function<Response(Request&)> handler);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  bool bind();
  int port() const;
  bool serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glants::web
