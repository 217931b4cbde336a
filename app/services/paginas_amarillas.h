#pragma once
// The directory source: businesses for one keyword in one city, read from the
// public result pages of the "Paginas Amarillas" directory. The client asks
// for the pages as a desktop browser would, reads the structured data they
// embed (the application-state script and the JSON-LD blocks), and ranks the
// records so that businesses of the requested city come first.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"
#include "app/models/lead_fields.h"
#include "app/util/clock.h"

namespace glants::util {
class HttpClient;
}

namespace glants::services {

// One listing of the directory. Every field but `name` may be absent; the
// address and position are those of models::BusinessLocation.
struct PABusiness : models::BusinessLocation {
  std::string name;                          // as the directory shows it
  std::optional<std::string> profile_url;    // absolute URL of the listing page
  std::optional<std::string> phone;          // as shown, not normalized
  std::optional<std::string> email;          // first e-mail of the listing
  std::optional<double> rating;
  std::optional<long long> review_count;
  std::optional<std::string> category_text;  // category or heading text
  std::optional<std::string> website;        // own site, else the listing page
  std::optional<std::string> facebook_url;
  std::optional<std::string> instagram_url;
  std::optional<std::string> linkedin_url;

  bool operator==(const PABusiness&) const = default;
};

// A failure of the directory source; what() is the Spanish sentence shown to
// the user ("Paginas Amarillas devolvio estado 404", "Paginas Amarillas no
// respondio a tiempo").
class PaginasAmarillasError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Per-phase time-outs of the client's HTTP exchanges. The defaults are the
// production values; tests shorten them.
struct PaginasAmarillasTimeouts {
  double connect_seconds = 10.0;
  // Longest silence while sending the request or waiting for and reading the
  // answer (the read and write time-outs).
  double read_seconds = 20.0;
  // Bound on a whole exchange; zero means none beyond the two above.
  double total_seconds = 0.0;
};

// Fetches and ranks directory listings. A client lives for one job run and is
// used by one thread at a time; its requests are strictly sequential over one
// HTTP connection that is kept alive between pages.
class PaginasAmarillasClient {
 public:
  // Targets `base_url` (scheme and host, trailing slashes ignored); an empty
  // text means the public directory. Fixed pauses wait on `clock`, which must
  // outlive the client. Once `stop` is requested, a request or pause in
  // progress ends and the search throws util::StopRequested.
  explicit PaginasAmarillasClient(std::string base_url, PaginasAmarillasTimeouts timeouts = {},
                                  util::Clock& clock = util::system_clock(), std::stop_token stop = {});
  ~PaginasAmarillasClient();
  PaginasAmarillasClient(const PaginasAmarillasClient&) = delete;
  PaginasAmarillasClient& operator=(const PaginasAmarillasClient&) = delete;

  // Returns at most max(1, max_results) businesses for `keyword` in `city`,
  // local ones first. Up to five wordings of the keyword are tried, one result
  // page each, until the cap is reached. Returns an empty list without any
  // request when the city or the keyword has nothing to search for.
  // Throws PaginasAmarillasError when a page cannot be fetched after three
  // attempts (nothing gathered before is returned). Usage faults of the HTTP
  // layer, such as a redirect loop, leave as util::HttpError. Throws
  // std::logic_error after close().
  std::vector<PABusiness> search(const std::string& keyword, const std::string& city, int max_results = 40);

  // Closes the HTTP connection. Called once, after the last search; further
  // calls do nothing.
  void close();

  // The origin that page URLs start with (no trailing slash).
  const std::string& base_url() const { return base_url_; }

 private:
  // GETs one result page with up to three attempts, pausing 0.8 s and then
  // 1.6 s between them. Returns the decoded body (empty when there is none).
  // Throws PaginasAmarillasError "Paginas Amarillas devolvio estado {status}"
  // when the last attempt got a status of 400 or more, "Paginas Amarillas no
  // respondio a tiempo" when it failed in transport.
  std::string _fetch_search_html(const std::string& url);

  std::string base_url_;
  util::Clock& clock_;
  std::stop_token stop_;
  std::unique_ptr<util::HttpClient> http_;
};

// What the directory client sends and where it goes by default.
namespace paginas_amarillas {

inline constexpr std::string_view DEFAULT_BASE_URL = config::DEFAULT_PA_BASE_URL;
inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/123.0.0.0 Safari/537.36";
inline constexpr std::string_view ACCEPT_LANGUAGE = "es-AR,es;q=0.9,en;q=0.7";

}  // namespace paginas_amarillas
}  // namespace glants::services
