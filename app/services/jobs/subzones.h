#pragma once
// The sub-zones of a sweep as a job's stored state names them: "keyword|label".

#include <set>
#include <string>

namespace glants::models {
struct SearchJob;
}

namespace glants::services::jobs {

// "{keyword}|{label}" of every stored "subzona_fin" event.
std::set<std::string> completed_subzone_keys(const models::SearchJob& job);

// The sub-zone key of a search left unfinished by an earlier run, from the
// job's resume state (phase "searching"); empty when there is none.
std::string interrupted_subzone_key(const models::SearchJob& job);

}  // namespace glants::services::jobs
