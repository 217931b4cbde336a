#pragma once
// The network side of the web server. Accepts connections on the bound
// address and serves each one from a few I/O threads: reads every request
// whole within the deadline and size limits of ServerOptions, answers framing
// faults itself (400, 413, 414, 431, then closes the connection) and hands
// each whole request to the handler on a bounded pool of threads (a GET or
// HEAD that the quick handler answers is answered on the I/O thread instead,
// without the two thread switches of the pool). Answers on
// one connection go out in the order the requests came, head and body in one
// write with Nagle's delay off. Range headers are not honoured: every answer
// is the whole body. A streamed answer is produced in full on the handler
// thread first and then sent by the I/O threads, so a client that does not
// read holds no handler thread. Boost.Beast stays inside transport.cpp.

#include <functional>
#include <memory>

#include "app/web/http.h"
#include "app/web/server.h"

namespace glants::web {

class HttpTransport {
 public:
  // `handler` turns a request into its answer; it runs on the handler pool and
  // may block. An exception from it answers a generic 500. `quick`, when
  // given, is tried first for GET and HEAD on the I/O thread: it must never
  // wait (no database, no network, no lock held for long) and gives nothing
  // for a request it leaves to `handler`; an exception from it does the same.
  HttpTransport(ServerOptions options, std::function<Response(Request&)> handler, QuickHandler quick = {});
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
