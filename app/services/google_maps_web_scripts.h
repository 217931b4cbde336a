#pragma once
// The scripts the Maps web source evaluates in its pages. Each is one
// expression whose promise the session awaits; values from this side are
// passed in as JSON literals, never pasted into the code.

#include <string>
#include <vector>

namespace glants::services {

// True when the page shows a verification or block notice.
std::string maps_blocked_script();
// Scrolls the result list (the feed, else the list labelled "Resultados",
// else the document) to its end.
extern const char* const kMapsScrollScript;
// The listed places in document order as [{name, url}], at most
// `max_results`, counting links to "/maps/place/" (or to `maps_domain`'s).
std::string maps_place_links_script(int max_results, const std::string& maps_domain);
// The fields of an open place page: {title, text, links, website, phone,
// rating, reviews, address, category, url}; the website is the first http(s)
// link whose host contains none of `excluded_hosts`.
std::string maps_place_detail_script(const std::vector<std::string>& excluded_hosts);

}  // namespace glants::services
