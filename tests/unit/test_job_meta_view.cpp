// The operator's job page shows a company job's metadata without its bridge token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/models/models.h"
#include "app/web/job_views.h"

namespace glants::web {
namespace {

TEST(JobMetaView, BridgeTokenNeverReachesThePageContext) {
  models::SearchJob job;
  job.id = 5;
  job.name = "Bares - Rosario";
  job.source_meta_json =
      R"({"provincia": "Santa Fe", "search_name": "Bares", "remote_bridge": {"url": "https://crm.example/api/glants_local_bridge.php", "token": "gcm1.SELLADO-XYZ", "client_job_key": "k-1"}})";
  JobPageData data{job, nlohmann::ordered_json::array(), {}, {}, {}, "{}", {}, "", ""};
  nlohmann::json context = job_page_context(data);
  EXPECT_EQ(context["job_meta"]["provincia"], "Santa Fe");
  EXPECT_EQ(context["job_meta"]["remote_bridge"],
            (nlohmann::json{{"url", "https://crm.example/api/glants_local_bridge.php"}, {"client_job_key", "k-1"}}));
  EXPECT_EQ(context.dump().find("SELLADO-XYZ"), std::string::npos);

  job.source_meta_json.reset();  // operator jobs
  EXPECT_EQ(job_page_context(data)["job_meta"], nlohmann::json::object());
}

}  // namespace
}  // namespace glants::web
