// The outside sources for the browser tests, as one process: the fake
// directory (listings with phones for "dentista" in Rosario), the fake
// Nominatim and Overpass pair, and the fake Maps web origin. Prints one JSON
// line with their addresses, then serves until its standard input closes.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/fakes/fake_directory.h"
#include "tests/fakes/fake_maps.h"
#include "tests/fakes/fake_osm.h"
#include "tests/support/test_env.h"

int main() {
  using namespace glants::testing;
  FakeDirectory directory;
  FakeDirectoryAnswer listings;
  listings.body = FakeDirectory::listings_page(
      {{"Consultorio Dental Oroño", "0341 555-3001"}, {"Sonrisas Pellegrini", "0341 555-3002"}},
      "Rosario - Santa Fe");
  directory.serve("/b/dentista/rosario", listings);
  FakeOsm osm;
  osm.nominatim.set_answer_for("Rosario, Argentina", read_fixture("osm/nominatim_villa_maria.json"));
  // The company searches' jobs name the province as well.
  osm.nominatim.set_answer_for("Rosario, Santa Fe, Argentina", read_fixture("osm/nominatim_villa_maria.json"));
  FakeMapsOrigin maps;

  nlohmann::json addresses = {{"directory", directory.base_url()},
                              {"nominatim", osm.nominatim.url()},
                              {"overpass", osm.primary.url() + "," + osm.mirror.url()},
                              {"maps", maps.origin()}};
  std::cout << addresses.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
