#include "velmo/simulator/lineup.h"

#include <algorithm>

namespace velmo::simulator {
namespace {

using G = Genre;

Channel num(int id, const char* name, Genre g) {
  return Channel{std::to_string(id), true, name, g};
}
Channel txt(const char* id, const char* name, Genre g) { return Channel{id, false, name, g}; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lx = (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
           const auto ly = (y >= 'A' && y <= 'Z') ? static_cast<char>(y - 'A' + 'a') : y;
           return lx == ly;
         });
}

}  // namespace

const std::vector<Channel>& channels() {
  // Names in the operator's own spelling: mixed case and precomposed accents, so a client has
  // to upper-case them before comparing. Non-recordable channels sit among them, a second
  // "TF1" under a text key is written first in the object and must lose to the numeric one,
  // and a regional "France 3" under a larger key must lose to the national one.
  static const auto* list = new std::vector<Channel>{
      txt("tf1_uhd", "TF1", G::kGeneral),
      num(612, "TF1", G::kGeneral),
      num(201, "France 2", G::kGeneral),
      num(202, "France 3", G::kGeneral),
      num(1202, "France 3", G::kGeneral),
      num(104, "Canal+", G::kCinema),
      num(203, "France 5", G::kDocumentary),
      num(118, "M6", G::kGeneral),
      num(140, "Arte", G::kDocumentary),
      num(119, "W9", G::kGeneral),
      num(195, "TMC", G::kGeneral),
      num(446, "TFX", G::kGeneral),
      num(444, "NRJ 12", G::kGeneral),
      num(234, "LCP", G::kNews),
      num(78, "France 4", G::kKids),
      num(481, "BFM TV", G::kNews),
      num(226, "CNews", G::kNews),
      num(458, "CStar", G::kMusic),
      num(482, "Gulli", G::kKids),
      num(1404, "TF1 Séries Films", G::kGeneral),
      num(1401, "L'Equipe", G::kSport),
      num(1403, "6ter", G::kGeneral),
      num(1402, "RMC Story", G::kDocumentary),
      num(1400, "RMC Découverte", G::kDocumentary),
      num(1399, "Chérie 25", G::kGeneral),
      num(112, "LCI", G::kNews),
      num(2111, "franceinfo", G::kNews),
      num(145, "Paris Première", G::kGeneral),
      num(1190, "RTL9", G::kCinema),
      num(147, "Téva", G::kGeneral),
      num(1562, "Série Club", G::kGeneral),
      num(87, "TV Breizh", G::kGeneral),
      num(1585, "Comédie+", G::kGeneral),
      num(2037, "Polar+", G::kCinema),
      num(1832, "Action", G::kCinema),
      num(3163, "AB1", G::kGeneral),
      num(1073, "TCM Cinéma", G::kCinema),
      num(1146, "T18", G::kGeneral),
      num(2442, "Novo19", G::kGeneral),
      num(4136, "Crime District", G::kDocumentary),
      num(402, "Planète+", G::kDocumentary),
      num(403, "Planète+ Aventure", G::kDocumentary),
      num(404, "Planète+ Crime", G::kDocumentary),
      num(405, "Toute l'Histoire", G::kDocumentary),
      num(406, "Histoire TV", G::kDocumentary),
      num(407, "National Geographic", G::kDocumentary),
      num(408, "RMC Life", G::kDocumentary),
      num(501, "Disney Channel", G::kKids),
      num(502, "Disney Junior", G::kKids),
      num(503, "Canal J", G::kKids),
      num(504, "Tiji", G::kKids),
      num(505, "Piwi +", G::kKids),
      num(506, "Télétoon", G::kKids),
      num(507, "Boomerang", G::kKids),
      num(508, "Cartoonito", G::kKids),
      num(509, "Nickelodeon", G::kKids),
      num(510, "Nickelodeon Junior", G::kKids),
      num(511, "Mangas", G::kKids),
      num(601, "MTV", G::kMusic),
      num(602, "Comedy Central", G::kGeneral),
      num(701, "beIN SPORTS 1", G::kSport),
      num(702, "beIN SPORTS 2", G::kSport),
      num(703, "beIN SPORTS 3", G::kSport),
      num(801, "France 24", G::kNews),
      num(802, "TV5 Monde", G::kGeneral),
      num(803, "KTO", G::kGeneral),
      num(804, "Euronews", G::kNews),
      num(805, "Piwi+ Replay", G::kKids),
      txt("bfm_paris", "BFM Paris", G::kNews),
  };
  return *list;
}

const std::vector<LineupEntry>& lineup() {
  static const auto* list = new std::vector<LineupEntry>{
      {"612", 1, false},
      {"201", 2, false},
      {"202", 3, false},
      {"104", 4, false},
      {"203", 5, false},
      {"118", 6, false},
      {"140", 7, false},
      {"119", 9, false},
      {"195", 10, false},
      {"446", 11, false},
      {"444", 12, false},
      {"234", 13, false},
      {"78", 14, false},
      {"481", 15, false},
      {"226", 16, false},
      {"458", 17, false},
      {"482", 18, false},
      {"1404", 20, false},
      {"1401", 21, false},
      {"1403", 22, false},
      {"1402", 23, false},
      {"1400", 24, false},
      {"1399", 25, false},
      {"112", 26, false},
      {"2111", 27, false},
      {"145", 28, false},
      {"1190", 29, false},
      {"147", 30, false},
      {"1562", 31, false},
      {"87", 32, false},
      {"1585", 33, false},
      {"2037", 34, false},
      {"1832", 35, false},
      {"3163", 36, false},
      {"1073", 37, false},
      {"1146", 38, false},
      {"2442", 39, false},
      {"4136", 40, false},
      {"402", 41, false},
      {"403", 42, false},
      {"404", 43, false},
      {"405", 44, false},
      {"406", 45, false},
      {"407", 46, false},
      {"408", 47, false},
      {"501", 48, false},
      {"502", 49, false},
      {"503", 50, false},
      {"504", 51, false},
      {"505", 52, false},
      {"506", 53, false},
      {"507", 54, false},
      {"508", 55, false},
      {"509", 56, false},
      {"510", 57, false},
      {"511", 58, false},
      {"601", 59, false},
      {"602", 60, false},
      {"701", 61, false},
      {"702", 62, false},
      {"703", 63, false},
      {"801", 64, false},
      {"802", 65, false},
      {"803", 66, false},
      {"804", 67, false},
      {"805", 68, false},
      {"bfm_paris", 69, false},
      // The regional France 3 and the ultra-high-definition TF1 lose their names to the
      // national ones, so these entries yield nothing.
      {"1202", 70, false},
      {"tf1_uhd", 71, false},
      // A second number for channels already in the line-up.
      {"202", 309, false},
      {"612", 100, false},
      // Entries numbered 301 are never part of the recordable line-up, whether the number is
      // written as a number or as text.
      {"140", 301, false},
      {"803", 301, true},
      {"481", 315, false},
      {"482", 318, false},
  };
  return *list;
}

const Channel* findChannelById(std::string_view id) {
  for (const auto& c : channels()) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const Channel* findChannelByName(std::string_view name) {
  // Among channels of the same name, the one a client keeps: whole-number identifiers in
  // ascending order first, then the others in the answer's order.
  const Channel* best = nullptr;
  auto better = [](const Channel& c, const Channel* current) {
    if (current == nullptr) return true;
    if (c.numericId != current->numericId) return c.numericId;
    return c.numericId && std::stoll(c.id) < std::stoll(current->id);
  };
  for (int pass = 0; pass < 2 && best == nullptr; ++pass) {
    for (const auto& c : channels()) {
      const bool match = pass == 0 ? c.name == name : equalsIgnoringAsciiCase(c.name, name);
      if (match && better(c, best)) best = &c;
    }
  }
  return best;
}

int channelOrdinal(const Channel& channel) {
  const auto& all = channels();
  return static_cast<int>(&channel - all.data());
}

}  // namespace velmo::simulator
