// The settings-backed constructor of the directory client lives in its own
// unit so that code using only the explicit constructor (tests, fuzzers)
// does not pull in the settings module.
#include "app/config.h"
#include "app/services/paginas_amarillas.h"

namespace glants::services {

PaginasAmarillasClient::PaginasAmarillasClient() : PaginasAmarillasClient(config::get_settings().pa_base_url) {}

}  // namespace glants::services
