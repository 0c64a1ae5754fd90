/*
 * Generates each channel's programmes for a Paris day from hashes of the seed, then lays moves and
 * reruns over the result. A weekday or weekend grid gives wall-clock slots, these become instants,
 * and scheduledDay turns them into titled broadcasts; day applies the two override maps, and
 * overlapping and find build on day. Only those maps change after construction, and movesMutex_
 * guards them, so the generation itself runs without a lock. Identifiers carry both channel and
 * start, which lets a lookup regenerate just the days around one instant.
 */
#include "velmo/simulator/guide.h"

#include <algorithm>
#include <array>
#include <regex>
#include <string_view>

#include "velmo/simulator/paris.h"

namespace velmo::simulator {
namespace {

constexpr std::int64_t kDay = 86400;
// Decoding relies on starts lying between 0 and kIdBase - 1. With ordinal 2 and start 1700000000
// the identifier is 31700000000: dividing gives 3, less 1 is ordinal 2, and the remainder is the
// start. The + 1 keeps the first channel's identifiers at or above kIdBase, so a smaller number
// decodes to ordinal -1 and is refused.
constexpr std::int64_t kIdBase = 10000000000;  // broadcast id = (ordinal + 1) * kIdBase + start

// Scrambles all 64 bits with wrapping unsigned arithmetic, so neighbouring inputs such as
// consecutive days give unrelated results. Grids, titles and picture states all depend on it:
// changing a constant changes the whole guide for a given seed.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t hashText(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  // Reading bytes as unsigned keeps the hash the same whether or not plain char is signed on the
  // platform.
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// Mixing `b` first makes the order of the arguments count; a plain xor would give the same result
// for swapped values.
std::uint64_t combine(std::uint64_t a, std::uint64_t b) { return mix(a ^ mix(b)); }

// A chain of draws in which each state is the mix of the previous one. The sequence is fixed by
// the starting state, so adding, removing or reordering a draw in grid shifts the times of the
// slots after it.
class Rng {
 public:
  explicit Rng(std::uint64_t state) : state_(state) {}
  std::uint64_t next() { return state_ = mix(state_); }
  template <std::size_t N>
  int pick(const std::array<int, N>& values) {
    return values[next() % N];
  }

 private:
  std::uint64_t state_;
};

// The numeric values matter: they index the `ranks` array in grid, which has room for exactly
// these seven, and they enter the hash that picks titles. Reordering them would change the guide.
enum class Category : std::uint8_t { kNight, kDay, kSeries, kPrime, kSecond, kLate, kCrossing };

struct Slot {
  int minute;  // Paris minutes from midnight
  Category category;
  int rank;  // position among the slots of its category, for stable titles
};

// Picked by channel hash plus rank, modulo the size. A grid has at most 10 series slots (from
// 17:00 to before 20:50 in steps of at least 25 minutes), fewer than the 16 titles, so no series
// appears twice in one day's grid.
constexpr std::array<std::string_view, 16> kSeries = {
    "Les Voisins du Quai", "Rue des Tilleuls",   "L'Hôpital du Lac",   "Camping des Pins",
    "Brigade Sud",         "Au cœur du village", "Les Héritiers",      "Commissaire Lebrun",
    "La Promesse d'Avril", "Le Phare des Anges", "Section Littoral",   "Cuisine et Dépendances",
    "Les Années Collège",  "Mistral gagnant",    "Urgences Marseille", "Le Domaine"};
// Picked by weekday for the prime and second slots. The 14 entries leave room for the seven
// weekdays to get seven different titles in each of these slots; changing the size affects that as
// well as the existing choices.
constexpr std::array<std::string_view, 14> kWeekly = {"Enquêtes de terrain",
                                                      "Le Grand Quiz",
                                                      "Destination Nature",
                                                      "La Soirée des Talents",
                                                      "Secrets d'Histoire locale",
                                                      "Le Magazine de la Mer",
                                                      "Cuisine du Monde",
                                                      "Zone Interdite aux Ennuis",
                                                      "Les Routes de France",
                                                      "Mystères en Série",
                                                      "Le Débat du Soir",
                                                      "Chefs en Duel",
                                                      "Grand Format",
                                                      "Au-delà des Étoiles"};
constexpr std::array<std::string_view, 30> kFilms = {"Le Dernier Train pour Lisbonne",
                                                     "Les Oiseaux de Passage",
                                                     "Un Été à Biarritz",
                                                     "La Nuit des Lanternes",
                                                     "Opération Colibri",
                                                     "Le Silence du Glacier",
                                                     "Mon Voisin l'Inventeur",
                                                     "Les Amants du Canal",
                                                     "Retour à Valmont",
                                                     "Le Mystère de la Chambre Bleue",
                                                     "Capitaine Tempête",
                                                     "L'Horloger de Prague",
                                                     "Les Enfants du Vent",
                                                     "Sous le Soleil de Midi",
                                                     "Le Grand Plongeon",
                                                     "Mission Éclipse",
                                                     "La Valse des Pigeons",
                                                     "Le Jardin Secret d'Anna",
                                                     "Chasseurs d'Orages",
                                                     "Un Hiver à Chamonix",
                                                     "Le Code Astrid",
                                                     "Les Faussaires",
                                                     "Dernière Escale",
                                                     "L'Île aux Mouettes",
                                                     "Le Bal des Pompiers",
                                                     "La Course au Trésor",
                                                     "Minuit Place Clichy",
                                                     "Le Roi des Crêpes",
                                                     "Pile ou Face",
                                                     "Les Tontons Farceurs"};
constexpr std::array<std::string_view, 8> kNight = {"Programmes de la nuit",
                                                    "Rediffusion de la soirée",
                                                    "Musique de nuit",
                                                    "Clips non-stop",
                                                    "Télé-achat",
                                                    "Paysages de France",
                                                    "Histoires courtes",
                                                    "Le Journal de la nuit"};
constexpr std::array<std::string_view, 8> kLate = {
    "Le Grand Débrief", "Tard le soir",        "Courts Métrages", "Le Club de Minuit",
    "Rencontres",       "Documentaire inédit", "Les Coulisses",   "Talk-show"};

// `h` depends on the channel and the slot's category and rank but not on the date, so a slot keeps
// its title from day to day. Two slots of one day may share a title, as only the remainder by 6
// counts.
std::string_view dayTitle(Genre genre, std::uint64_t h) {
  static constexpr std::array<std::string_view, 6> kGeneral = {
      "Le Journal de 13h", "Télé-matin",      "Les Z'amours de Jeanne",
      "Consomag",          "Le Juste Calcul", "Questions pour un Voisin"};
  static constexpr std::array<std::string_view, 6> kNews = {
      "L'Info du Matin", "Édition Spéciale",  "Le Grand Journal",
      "Midi Actualités", "Le Point Économie", "L'Invité Politique"};
  static constexpr std::array<std::string_view, 6> kKids = {
      "Les Aventures de Pipo", "Ludo le Lutin",      "Zoé et les Dragons",
      "Capitaine Bulle",       "Les Petits Castors", "Robots en Folie"};
  static constexpr std::array<std::string_view, 6> kSport = {
      "Football : le Multiplex", "Rugby : la Grande Mêlée", "Tennis : le Résumé", "Basket Extra",
      "Le Mag du Cyclisme",      "Sport Dimanche"};
  static constexpr std::array<std::string_view, 6> kCinema = {
      "Le Ciné-Club",  "Avant-Premières", "Bande-Annonce", "Les Classiques du Matin",
      "Court-Circuit", "Séance Familiale"};
  static constexpr std::array<std::string_view, 6> kDocumentary = {
      "Les Grands Fleuves", "Animaux Sauvages",    "Civilisations Perdues",
      "Bâtisseurs d'Hier",  "Le Ciel et la Terre", "Enquêtes Criminelles"};
  static constexpr std::array<std::string_view, 6> kMusic = {
      "Top 50 Clips", "Hits du Moment", "Live Session", "Années 80", "Rap Station", "Karaoké"};
  switch (genre) {
    case Genre::kNews:
      return kNews[h % kNews.size()];
    case Genre::kKids:
      return kKids[h % kKids.size()];
    case Genre::kSport:
      return kSport[h % kSport.size()];
    case Genre::kCinema:
      return kCinema[h % kCinema.size()];
    case Genre::kDocumentary:
      return kDocumentary[h % kDocumentary.size()];
    case Genre::kMusic:
      return kMusic[h % kMusic.size()];
    case Genre::kGeneral:
      break;
  }
  return kGeneral[h % kGeneral.size()];
}

// Builds the slots of a day in increasing minutes. The only inputs are the channel hash and the
// weekend flag, so a channel has two grids in all and its weekday times repeat exactly from Monday
// to Friday. Each phase starts where the previous one ran over its limit: a night slot at 05:55
// lasting 95 minutes puts the first day slot at 07:30.
std::vector<Slot> grid(std::uint64_t channelHash, bool weekend) {
  Rng r(combine(channelHash, weekend ? 2 : 1));
  std::vector<Slot> slots;
  std::array<int, 7> ranks{};
  // Ranks count separately per category, so an extra night slot leaves the ranks, and therefore
  // the titles, of the day slots alone.
  auto add = [&](int minute, Category c) {
    slots.push_back(Slot{minute, c, ranks[static_cast<int>(c)]++});
  };
  int t = 60 + 5 * static_cast<int>(r.next() % 11);  // 01:00 .. 01:50
  while (t < 6 * 60) {
    add(t, Category::kNight);
    t += r.pick(std::array{50, 65, 80, 95});
  }
  while (t < 17 * 60) {
    add(t, Category::kDay);
    t += r.pick(std::array{25, 30, 45, 55, 60, 85});
  }
  const int prime = weekend ? 21 * 60 + 5 : 21 * 60 + 10;
  // Prime time is fixed, so `t` is reset below and the last series is cut or stretched to meet it.
  // Stopping 20 minutes early, with times in multiples of 5, leaves that series at least 25
  // minutes: on a weekday it starts at 20:45 at the latest, before 21:10.
  while (t < prime - 20) {
    add(t, Category::kSeries);
    t += r.pick(std::array{25, 35, 40, 45});
  }
  add(prime, Category::kPrime);
  t = prime + r.pick(std::array{95, 105, 120});
  add(t, Category::kSecond);
  t += r.pick(std::array{50, 60, 75});
  while (t < 23 * 60) {
    add(t, Category::kLate);
    t += r.pick(std::array{30, 40, 55});
  }
  // The minute may exceed 1440. A weekday prime at 1270 followed by 120 and 75 minutes gives 1465,
  // which is 00:25 on the next calendar day, still before that day's first slot at 01:00 or later.
  // Such a broadcast belongs to the grid of the day before its start.
  add(t, Category::kCrossing);  // runs past midnight until the next day's first start
  return slots;
}

bool isWeekend(std::int64_t day) {
  const int wd = weekdayFromDays(day);
  return wd == 0 || wd == 6;
}

std::string episodeSuffix(int season, int episode) {
  return " - S" + std::to_string(season) + "E" + std::to_string(episode);
}

// The slots of a Paris day with their instants. A slot that the spring gap pushes to or past
// the next one's instant is dropped, so starts always increase.
struct PlacedSlot {
  Slot slot;
  std::int64_t start;
};

// Never returns an empty list: each slot is pushed after any removals, and a grid always has
// slots. scheduledDay relies on this when it takes front() of the next day.
std::vector<PlacedSlot> placedSlots(std::uint64_t channelHash, std::int64_t parisDayNumber) {
  const auto slots = grid(channelHash, isWeekend(parisDayNumber));
  std::vector<PlacedSlot> placed;
  placed.reserve(slots.size());
  for (const Slot& s : slots) {
    // In the spring gap a 02:30 slot becomes 03:30 summer time. If the next slot is at 03:20 it
    // now comes first, so the 02:30 one is removed; otherwise its end would precede its start.
    const std::int64_t start = parisInstant(parisDayNumber * kDay + s.minute * 60LL);
    while (!placed.empty() && placed.back().start >= start) placed.pop_back();
    placed.push_back(PlacedSlot{s, start});
  }
  return placed;
}

}  // namespace

// Only the last suffix goes, and only at the very end: "A - S1E2 - S3E4" becomes "A - S1E2", and a
// title without a suffix comes back unchanged.
std::string withoutEpisodeSuffix(const std::string& title) {
  static const std::regex suffix(" - S[0-9]+E[0-9]+$");
  return std::regex_replace(title, suffix, "");
}

// Regenerates the day, then applies the overrides under the lock. A moved broadcast stays in the
// list of the day it was scheduled on, even when its new start falls on another date, and its
// neighbours keep their times, so overlaps and gaps can appear.
std::vector<Broadcast> Guide::day(const Channel& channel, std::int64_t parisDayNumber) const {
  auto out = scheduledDay(channel, parisDayNumber);
  const std::lock_guard lock(movesMutex_);
  for (auto& b : out) {
    // Reruns are looked up before the moves are applied, because the loop below rewrites `b.id`
    // and the scheduled identifier would no longer be there to match.
    if (const auto again = reruns_.find(b.id); again != reruns_.end()) {
      b.title = again->second.title;
      b.description = again->second.description;
    }
  }
  if (moves_.empty()) return out;
  bool moved = false;
  for (auto& b : out) {
    const auto it = moves_.find(b.id);
    if (it == moves_.end()) continue;
    b.start += it->second;
    b.end += it->second;
    b.id += it->second;  // identifiers carry the start
    b.pictureKey = std::to_string(b.id);
    moved = true;
  }
  if (moved) {
    // A shift can carry a broadcast past its neighbours. The stable sort keeps schedule order when
    // two starts become equal.
    std::stable_sort(out.begin(), out.end(),
                     [](const Broadcast& a, const Broadcast& b) { return a.start < b.start; });
  }
  return out;
}

// Searches the schedule without overrides, so the identifier has to be the original one. The new
// start, end and identifier are computed here the same way as in day, and the two must stay in
// step or the returned broadcast would differ from what the guide then lists.
std::optional<Broadcast> Guide::move(std::int64_t diffusionId, std::int64_t shiftSeconds) {
  if (shiftSeconds == 0 || shiftSeconds > kMaxMove || shiftSeconds < -kMaxMove) return std::nullopt;
  const std::int64_t ordinal = diffusionId / kIdBase - 1;
  const std::int64_t start = diffusionId % kIdBase;
  const auto& all = channels();
  if (diffusionId <= 0 || ordinal < 0 || ordinal >= static_cast<std::int64_t>(all.size())) {
    return std::nullopt;
  }
  const Channel& channel = all[static_cast<std::size_t>(ordinal)];
  // The day before is tried too, since a crossing slot that starts after midnight, at 00:25 for
  // instance, belongs to the previous day's grid.
  for (std::int64_t d = parisDay(start) - 1; d <= parisDay(start); ++d) {
    for (auto& b : scheduledDay(channel, d)) {
      if (b.id != diffusionId) continue;
      {
        const std::lock_guard lock(movesMutex_);
        // emplace leaves an existing entry untouched and reports it, so a second move of the same
        // broadcast is refused rather than added to the first. Test and insertion are one step
        // under the lock, so of two concurrent calls only one succeeds.
        if (!moves_.emplace(diffusionId, shiftSeconds).second) return std::nullopt;
      }
      b.start += shiftSeconds;
      b.end += shiftSeconds;
      b.id += shiftSeconds;
      b.pictureKey = std::to_string(b.id);
      return std::move(b);
    }
  }
  return std::nullopt;
}

std::optional<Broadcast> Guide::rerun(std::int64_t diffusionId, std::int64_t sourceId) {
  // Both lookups must finish before the lock below is taken: find reaches day, which locks the
  // same non-recursive mutex, and would deadlock.
  auto target = find(diffusionId);
  const auto source = find(sourceId);
  // Comparing channel pointers is enough because find always takes its channels from channels().
  // Titles are compared without suffixes, so "Brigade Sud - S1E4" and "Brigade Sud - S1E5" count
  // as one series.
  if (!target || !source || diffusionId == sourceId || target->channel != source->channel ||
      withoutEpisodeSuffix(target->title) != withoutEpisodeSuffix(source->title)) {
    return std::nullopt;
  }
  {
    const std::lock_guard lock(movesMutex_);
    // Stores copies of the source's current texts, including those from an earlier rerun of the
    // source. Later changes to the source do not follow, and repeating the call for the same
    // target replaces its entry.
    reruns_.insert_or_assign(diffusionId, Rerun{source->title, source->description});
  }
  target->title = source->title;
  target->description = source->description;
  return target;
}

std::optional<BroadcastMove> parseMove(const std::string& text) {
  // The digit limits keep std::stoll from overflowing: 18 digits fit in 64 bits.
  // "31700000000:-900" parses to a move 15 minutes earlier, while "31700000000:21601" passes the
  // pattern and is refused by the range test below.
  static const std::regex shape("^([0-9]{1,18}):([+-]?[0-9]{1,6})$");
  std::smatch m;
  if (!std::regex_match(text, m, shape)) return std::nullopt;
  BroadcastMove move{std::stoll(m[1].str()), std::stoll(m[2].str())};
  if (move.shiftSeconds == 0 || move.shiftSeconds > Guide::kMaxMove ||
      move.shiftSeconds < -Guide::kMaxMove) {
    return std::nullopt;
  }
  return move;
}

// Produces the day as scheduled, before moves and reruns. Each broadcast keeps a pointer to
// `channel`, so the caller's object must outlive the result.
std::vector<Broadcast> Guide::scheduledDay(const Channel& channel,
                                           std::int64_t parisDayNumber) const {
  const std::uint64_t ch = combine(seed_, hashText(channel.id));
  const auto slots = placedSlots(ch, parisDayNumber);
  // The last broadcast ends at the next day's first slot instead of midnight, so consecutive days
  // join without a gap. The next day may use the other grid, as from Friday to Saturday, so it has
  // to be computed.
  const std::int64_t nextDayStart = placedSlots(ch, parisDayNumber + 1).front().start;
  const int weekday = weekdayFromDays(parisDayNumber);
  const int ordinal = channelOrdinal(channel);

  std::vector<Broadcast> out;
  out.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Slot& s = slots[i].slot;
    Broadcast b;
    b.channel = &channel;
    b.start = slots[i].start;
    b.end = i + 1 < slots.size() ? slots[i + 1].start : nextDayStart;
    b.id = (ordinal + 1) * kIdBase + b.start;
    // `h` identifies the slot within the channel and is the same every day; `daily` also takes in
    // the date. Titles that should persist use `h`, and details that should vary use `daily`. The
    // factor 131 exceeds the largest category value, so no two rank and category pairs collide
    // before hashing.
    const std::uint64_t h = combine(
        ch, static_cast<std::uint64_t>(s.rank) * 131 + static_cast<std::uint64_t>(s.category));
    const std::uint64_t daily = combine(h, static_cast<std::uint64_t>(parisDayNumber));
    switch (s.category) {
      case Category::kNight:
      case Category::kCrossing:
        b.title = kNight[h % kNight.size()];
        break;  // night programmes come without a description
      case Category::kDay:
        b.title = dayTitle(channel.genre, h);
        if (daily % 6 != 0) b.description = "Un rendez-vous quotidien de " + channel.name + ".";
        break;
      case Category::kSeries: {
        // The same series at the same place of the weekday and the weekend grids, whose times
        // differ: a search by exact minutes misses the weekend, a search by hours finds it.
        b.title = std::string(kSeries[(ch + static_cast<std::uint64_t>(s.rank)) % kSeries.size()]);
        // The episode advances daily and the season every 60 days. Day 19700 gives 19700 / 60 =
        // 328, 328 % 7 = 6, hence season 7, and 19700 % 60 = 20, hence episode 21: " - S7E21". The
        // numbering repeats after 420 days.
        const int season = 1 + static_cast<int>((parisDayNumber / 60) % 7);
        const int episode = 1 + static_cast<int>(parisDayNumber % 60);
        b.title += episodeSuffix(season, episode);
        b.description =
            "Épisode " + std::to_string(episode) + " de la saison " + std::to_string(season) + ".";
        break;
      }
      case Category::kPrime:
        // Whether an evening shows a film depends on channel and weekday only, so a film night
        // stays a film night each week. The film itself comes from `daily` and can change from
        // week to week, while the weekly programme returns on its weekday.
        if (combine(ch, static_cast<std::uint64_t>(weekday)) % 3 == 0) {
          b.title = kFilms[daily % kFilms.size()];
          b.description = "Film inédit, présenté en première partie de soirée.";
        } else {
          b.title = kWeekly[(ch + static_cast<std::uint64_t>(weekday)) % kWeekly.size()];
          b.description = "Le rendez-vous hebdomadaire du " +
                          std::string(weekday == 0   ? "dimanche"
                                      : weekday == 1 ? "lundi"
                                      : weekday == 2 ? "mardi"
                                      : weekday == 3 ? "mercredi"
                                      : weekday == 4 ? "jeudi"
                                      : weekday == 5 ? "vendredi"
                                                     : "samedi") +
                          ".";
        }
        break;
      case Category::kSecond:
        // Steps of 3 modulo 14 give 0, 3, 6, 9, 12, 1 and 4 for the seven weekdays, so each
        // weekday has its own title here.
        b.title = kWeekly[(ch / 7 + static_cast<std::uint64_t>(weekday) * 3) % kWeekly.size()];
        b.description = "Suite de la soirée.";
        break;
      case Category::kLate:
        b.title = kLate[h % kLate.size()];
        if (daily % 3 != 0) b.description = "En seconde partie de soirée.";
        break;
    }
    // Drawn from the start instant, so showings of the same programme can differ. Of ten
    // remainders, one gives an empty picture, one an absent picture and eight a present one.
    const std::uint64_t pic = combine(ch, static_cast<std::uint64_t>(b.start)) % 10;
    b.picture = pic == 0   ? PictureState::kEmpty
                : pic == 1 ? PictureState::kAbsent
                           : PictureState::kPresent;
    b.pictureKey = std::to_string(b.id);
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<Broadcast> Guide::overlapping(const Channel& channel, std::int64_t from,
                                          std::int64_t to) const {
  std::vector<Broadcast> out;
  if (to <= from) return out;
  // A broadcast may start the Paris day before `from` (night programmes cross midnight), and a
  // moved one may come from the day after `to`.
  for (std::int64_t d = parisDay(from) - 1; d <= parisDay(to) + 1; ++d) {
    for (auto& b : day(channel, d)) {
      // The range is half-open: a broadcast ending exactly at `from` or starting exactly at `to`
      // is left out.
      if (b.start < to && b.end > from) out.push_back(std::move(b));
    }
  }
  return out;
}

// Decodes channel and start, then asks for the single second at that start. Since overlapping
// applies the moves, a moved broadcast is found under its new identifier and no longer under the
// old one.
std::optional<Broadcast> Guide::find(std::int64_t diffusionId) const {
  if (diffusionId <= 0) return std::nullopt;
  const std::int64_t ordinal = diffusionId / kIdBase - 1;
  const std::int64_t start = diffusionId % kIdBase;
  const auto& all = channels();
  if (ordinal < 0 || ordinal >= static_cast<std::int64_t>(all.size())) return std::nullopt;
  for (auto& b : overlapping(all[static_cast<std::size_t>(ordinal)], start, start + 1)) {
    // Another broadcast may cover the same second, or the number may point into the middle of one,
    // so only an exact identifier counts.
    if (b.id == diffusionId) return std::move(b);
  }
  return std::nullopt;
}

}  // namespace velmo::simulator
