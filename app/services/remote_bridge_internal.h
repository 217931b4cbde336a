#pragma once
// The bridge client's reading of an answer, for remote_bridge.cpp and the
// suites that test it on its own.

#include <nlohmann/json.hpp>
#include <string>

#include "app/services/remote_bridge.h"

namespace glants::services::remote_bridge {

// The reply object of an answer with `status` and `body` (`truncated` when the
// body cap cut it), or RemoteBridgeError with the messages of post().
ordered_json _interpret_bridge_reply(long status, const std::string& body, bool truncated = false);

}  // namespace glants::services::remote_bridge
