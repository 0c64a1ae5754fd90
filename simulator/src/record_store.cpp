#include "velmo/simulator/record_store.h"

#include <algorithm>

#include "velmo/simulator/paris.h"

namespace velmo::simulator {
namespace {

Refusal refuse(int status, std::string code, std::string text, bool underMsg = false) {
  return Refusal{status, std::move(code), std::move(text), underMsg};
}

}  // namespace

CreateOutcome RecordStore::createByBroadcast(const std::string& profile, std::int64_t diffusionId,
                                             std::int64_t marginBefore, std::int64_t marginAfter,
                                             std::int64_t now) {
  CreateOutcome out;
  if (marginBefore < 0 || marginAfter < 0 || marginBefore > kMaxLengthSeconds ||
      marginAfter > kMaxLengthSeconds) {
    out.refusal =
        refuse(400, "invalid_margin", "Les marges doivent être comprises entre 0 et 240 minutes.");
    return out;
  }
  const auto b = guide_.find(diffusionId);
  if (!b) {
    out.refusal = refuse(404, "diffusion_not_found", "Ce programme est introuvable.", true);
    return out;
  }
  Recording r;
  r.channelId = b->channel->id;
  r.start = b->start;
  r.duration = b->end - b->start;
  r.marginBefore = marginBefore;
  r.marginAfter = marginAfter;
  r.diffusionId = diffusionId;
  r.title = b->title;
  r.picture = b->picture;
  r.pictureKey = b->pictureKey;
  return insert(profile, std::move(r), now);
}

CreateOutcome RecordStore::createByRange(const std::string& profile, const Channel& channel,
                                         std::int64_t start, std::int64_t end, std::int64_t now) {
  CreateOutcome out;
  // Bounded before any arithmetic: the values come straight from a request.
  constexpr std::int64_t kLatest = 100000000000;
  if (start < 0 || end < 0 || start > kLatest || end > kLatest) {
    out.refusal = refuse(400, "invalid_range", "Horaires invalides.");
    return out;
  }
  if (end <= start) {
    out.refusal = refuse(400, "invalid_range", "La fin doit être après le début.");
    return out;
  }
  Recording r;
  r.channelId = channel.id;
  r.start = start;
  r.duration = end - start;
  return insert(profile, std::move(r), now);
}

CreateOutcome RecordStore::insert(const std::string& profile, Recording r, std::int64_t now) {
  CreateOutcome out;
  // Both checks compare lengths in seconds, margins included, as the operator's recorder does.
  if (r.charged() > kMaxLengthSeconds) {
    out.refusal =
        refuse(400, "record_too_long", "Un enregistrement ne peut pas dépasser 240 minutes.");
    return out;
  }
  if (r.finishes() <= now) {
    out.refusal = refuse(400, "record_in_past", "Ce programme est déjà terminé.", true);
    return out;
  }
  std::lock_guard lock(mutex_);
  auto& mine = byProfile_[profile];
  const bool duplicate = std::any_of(mine.begin(), mine.end(), [&](const Recording& o) {
    return r.diffusionId ? o.diffusionId == r.diffusionId
                         : (!o.diffusionId && o.channelId == r.channelId && o.start == r.start &&
                            o.duration == r.duration);
  });
  if (duplicate) {
    out.refusal = refuse(409, "already_recorded", "Ce programme est déjà programmé.");
    return out;
  }
  std::int64_t used = 0;
  for (const auto& o : mine) used += o.charged();
  if (used + r.charged() > quotaSeconds_) {
    out.refusal = refuse(403, "quota_exceeded", "Votre espace d'enregistrement est plein.");
    return out;
  }
  r.id = nextId_++;
  mine.push_back(r);
  out.recording = std::move(r);
  return out;
}

bool RecordStore::remove(const std::string& profile, std::int64_t id) {
  std::lock_guard lock(mutex_);
  auto it = byProfile_.find(profile);
  if (it == byProfile_.end()) return false;
  auto& mine = it->second;
  const auto before = mine.size();
  mine.erase(
      std::remove_if(mine.begin(), mine.end(), [&](const Recording& r) { return r.id == id; }),
      mine.end());
  return mine.size() != before;
}

std::vector<Recording> RecordStore::list(const std::string& profile) const {
  std::lock_guard lock(mutex_);
  auto it = byProfile_.find(profile);
  return it == byProfile_.end() ? std::vector<Recording>{} : it->second;
}

std::int64_t RecordStore::used(const std::string& profile) const {
  std::int64_t total = 0;
  for (const auto& r : list(profile)) total += r.charged();
  return total;
}

void RecordStore::addSamples(const std::string& profile, std::int64_t now) {
  const auto& all = channels();
  std::vector<Recording> samples;
  // Broadcasts of 2 and 12 days ago, and one time range of last week, in the past: they show
  // as available and old. Margins of 5 and 10 minutes, as a user would have chosen.
  for (int daysAgo : {2, 12}) {
    const Channel& c = all[static_cast<std::size_t>(1 + daysAgo % 5)];
    const auto day = guide_.day(c, parisDay(now) - daysAgo);
    if (day.size() < 3) continue;
    const Broadcast& b = day[day.size() - 3];
    Recording r;
    r.channelId = c.id;
    r.start = b.start;
    r.duration = b.end - b.start;
    r.marginBefore = 300;
    r.marginAfter = 600;
    r.diffusionId = b.id;
    r.title = b.title;
    r.picture = b.picture;
    r.pictureKey = b.pictureKey;
    samples.push_back(std::move(r));
  }
  Recording range;
  range.channelId = all[2].id;
  range.start = parisMidnight(parisDay(now) - 6) + 20 * 3600;
  range.duration = 3600;
  samples.push_back(range);

  std::lock_guard lock(mutex_);
  auto& mine = byProfile_[profile];
  for (auto& r : samples) {
    r.id = nextId_++;
    mine.push_back(std::move(r));
  }
}

}  // namespace velmo::simulator
