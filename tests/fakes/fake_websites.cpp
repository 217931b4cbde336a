#include "tests/fakes/fake_websites.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace glants::testing {
namespace {

// Cuts at the last colon and lower-cases the rest, so "Shop.localhost:8080" and "shop.localhost"
// give the same table key. Registration, look-up and counting all go through it.
std::string host_without_port(std::string host) {
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

// Bytes [offset, offset + length) of a generated body.
std::string generated_chunk(const FakePage& page, std::size_t offset, std::size_t length) {
  static const std::string filler = "relleno ";
  std::string chunk(length, ' ');
  // The filler is indexed by absolute position, so the body is the same however it is cut: a chunk
  // that starts at offset 10 begins with filler[2], the letter "l".
  for (std::size_t i = 0; i < length; ++i) chunk[i] = filler[(offset + i) % filler.size()];
  for (const auto& [at, text] : page.pieces) {
    // Only the overlap of piece and chunk is written. Ten bytes placed at 65530 put six in the
    // first 64 KiB chunk and four in the next; without overlap, begin is not below end and nothing
    // is copied.
    std::size_t begin = std::max(at, offset);
    std::size_t end = std::min(at + text.size(), offset + length);
    for (std::size_t i = begin; i < end; ++i) chunk[i - offset] = text[i - at];
  }
  return chunk;
}

}  // namespace

FakeWebsites::FakeWebsites() : server_(std::make_unique<httplib::Server>()) {
  // Held (hanging) requests occupy a worker each.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    // Through the fake as a forward proxy (ForwardProxy below) the request
    // line names the whole URL; the Host header names the site either way.
    std::string path = request.path;
    if (path.rfind("http://", 0) == 0) {
      auto slash = path.find('/', 7);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    std::string key = host_without_port(request.get_header_value("Host")) + " " + path;
    FakePage page;
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(key);
      user_agents_.push_back(request.get_header_value("User-Agent"));
      auto it = pages_.find(key);
      if (it == pages_.end()) {
        response.status = 404;
        response.set_content("<html><body>No encontrado</body></html>", "text/html; charset=utf-8");
        return;
      }
      page = it->second;
      if (page.hang) {
        released_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_; });
        return;
      }
    }
    response.status = page.status;
    if (!page.location.empty()) response.set_header("Location", page.location);
    if (page.generated_bytes > 0) {
      auto shared = std::make_shared<FakePage>(std::move(page));
      response.set_content_provider(shared->generated_bytes, shared->content_type,
                                    [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                                      std::size_t size = std::min<std::size_t>(length, 64 * 1024);
                                      std::string chunk = generated_chunk(*shared, offset, size);
                                      return sink.write(chunk.data(), chunk.size());
                                    });
    } else {
      response.set_content(page.body, page.content_type);
    }
  });
  listener_ = std::make_unique<LocalServer>(*server_, "the fake websites");
  port_ = listener_->port();
}

FakeWebsites::~FakeWebsites() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the mutex so that a held request cannot miss the wake-up. Stopping the
    // listener first would leave it waiting for those workers.
    stopping_ = true;
  }
  released_.notify_all();
  listener_->stop();
}

std::string protect_email(const std::string& address, unsigned char key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i <= address.size(); ++i) {
    auto byte = i == 0 ? key : static_cast<unsigned char>(address[i - 1] ^ key);
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0F];
  }
  return hex;
}

ForwardProxy::ForwardProxy(const FakeWebsites& sites) {
  for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) {
    const char* value = std::getenv(name);
    saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::string proxy = "http://127.0.0.1:" + std::to_string(sites.port());
  ::setenv("http_proxy", proxy.c_str(), 1);
  // https sites are not served, but their requests must not leave the machine either.
  ::setenv("https_proxy", proxy.c_str(), 1);
  // Every other loopback service of a test is reached directly.
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
}

ForwardProxy::~ForwardProxy() {
  const char* names[] = {"http_proxy", "https_proxy", "no_proxy"};
  for (size_t i = 0; i < 3; ++i) {
    if (saved_[i]) ::setenv(names[i], saved_[i]->c_str(), 1);
    else ::unsetenv(names[i]);
  }
}

std::string FakeWebsites::origin(const std::string& host) const {
  return "http://" + host + ":" + std::to_string(port_);
}

std::string FakeWebsites::with_port(std::string text) const {
  const std::string placeholder = "{{PORT}}";
  const std::string port = std::to_string(port_);
  for (auto pos = text.find(placeholder); pos != std::string::npos; pos = text.find(placeholder, pos + port.size())) {
    text.replace(pos, placeholder.size(), port);
  }
  return text;
}

void FakeWebsites::add(const std::string& host, const std::string& path, FakePage page) {
  std::lock_guard lock(mutex_);
  pages_[host_without_port(host) + " " + path] = std::move(page);
}

void FakeWebsites::add_html(const std::string& host, const std::string& path, const std::string& body,
                            const std::string& content_type) {
  FakePage page;
  page.body = with_port(body);
  page.content_type = content_type;
  add(host, path, std::move(page));
}

void FakeWebsites::add_redirect(const std::string& host, const std::string& path, const std::string& target,
                                int status) {
  FakePage page;
  page.status = status;
  page.location = with_port(target);
  page.body = "";
  add(host, path, std::move(page));
}

std::vector<std::string> FakeWebsites::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeWebsites::user_agents() const {
  std::lock_guard lock(mutex_);
  return user_agents_;
}

std::size_t FakeWebsites::count(const std::string& host, const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), host_without_port(host) + " " + path));
}

}  // namespace glants::testing
