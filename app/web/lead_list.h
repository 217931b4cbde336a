#pragma once
// The one lead list of the leads index, the job page and the company job page:
// the server writes its filters' count and first page (at most
// kFirstScreenRows rows, with a plain link to the next page for browsers
// without scripts); the page's script reads the following pages from a JSON
// endpoint, one keyset page at a time, with the same filters. Pure view code
// over the job service; safe to call from any request thread.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "app/services/jobs/service.h"
#include "app/web/http.h"

namespace glants::web {

// Rows a page shows before its script (or the next-page link) reads on.
inline constexpr int kFirstScreenRows = 100;
// Rows a JSON page holds when the script does not ask for another size.
inline constexpr int kScriptPageRows = 500;

// How the rows of one list act.
struct LeadListActions {
  std::string review_base;  // "/leads/" or "/empresa/leads/": id and "/quick-review" follow
  std::string next_url;     // where a quick review returns (the page itself)
  bool link_names = true;   // names link to the lead page (operator pages only)
};

// The lead id a page request reads on from (`after`), absent when missing or not a
// positive number.
std::optional<long long> page_after(const Request& request);

// The request's query string without its paging parameters (`after`, `limit`,
// `groups_from`),
// to build the list's other addresses from.
std::string query_without_paging(const Request& request);

// The context of _lead_list.html for the page `request` shows: `lead_rows` (the
// rows as HTML), `lead_count` (leads under the filters, counted by the database),
// `has_leads`, `shown_text`, `next_page_url` and `first_page_url` (plain links,
// empty when there is none) and `lead_list_json` (for the script: count, next,
// the page endpoint `page_api` with the filters, the rows as the endpoint
// writes them, and the review actions).
// `count`, when given, is the count already known (else it is counted).
nlohmann::json lead_list_context(services::jobs::SearchJobService& service, const services::jobs::LeadFilters& filters,
                                 const Request& request, const LeadListActions& actions, const std::string& page_api,
                                 std::optional<long long> count = std::nullopt);

// The answer of a page endpoint: {"rows": [[id, name, category, city, phone, email,
// score, status, historical 0/1, e-mail badge, phone badge, phone view], ...] (a
// badge is [label, class] or null; the phone view [display, tel, national, line,
// chat] or null), "next":
// lead id or null}, for `after` and
// `limit` (default kScriptPageRows, at most kMaxLeadPageRows) of the request.
Response lead_page_answer(services::jobs::SearchJobService& service, const services::jobs::LeadFilters& filters,
                          const Request& request);

// The answer of a map endpoint: {"total": n, "points": [{id, name, city,
// category_group, phone, lat, lng, status}], "cells": [{lat, lng, count}]} for the
// filtered leads inside the request's `south`, `west`, `north`, `east` (all four,
// else everywhere): the points while there are at most kMapPointLimit, else their
// counts on a grid of kMapGridCells a side (a map box a few hundred pixels wide
// shows about that many count markers across; a grid of 48 drew over a thousand
// overlapping markers, some 40 MB of the browser's page).
inline constexpr int kMapPointLimit = 3000;
inline constexpr int kMapGridCells = 24;
Response lead_map_answer(services::jobs::SearchJobService& service, const services::jobs::LeadFilters& filters,
                         const Request& request);

}  // namespace glants::web
