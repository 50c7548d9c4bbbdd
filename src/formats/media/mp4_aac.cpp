#include "formats/media/mp4_aac.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "domain/bytes.h"
#include "formats/media/media_common.h"
#include "formats/media/mp4_nal.h"
#include "platform/child_session.h"

namespace vl::formats::media {

// Each trial decode runs on a decoder of its own, set up from the same configuration: the
// decoder keeps state between frames (which elements it has seen, SBR set-up), and a verdict
// that hangs on the trials before it could not be remembered or reordered. With a fresh
// decoder a verdict depends on the trial's bytes alone, so the verdicts of one buffer are kept
// (a frame's chain test is the next frame's first trial, and the length trials of a frame come
// again when the audio of a gap, measured while the walk looked for the next video sample, is
// measured once more as it is collected).
//
// The decodes run in a helper process (vellarn-aac-trial), since the decoder library reads
// untrusted bytes: a fault there ends the helper and fails that trial only. A helper that
// faults is started again for the next trial, up to kMaxDecoderFaults times per probe. The
// trials a frame's measure will ask for are sent in batches, one exchange each; a batch the
// helper does not answer is forgotten and its trials run one at a time, so that a fault still
// fails only the trial that caused it.
struct AacFrameProbe::State {
  std::vector<uint8_t> config;
  std::vector<uint8_t> staging;
  std::vector<uint8_t> answers;
  platform::ChildSession decoder;
  uint32_t faults = 0;
  struct Verdict {
    bool ok = false;
    uint64_t consumed = 0;
  };
  const uint8_t* source = nullptr;
  size_t source_size = 0;
  std::unordered_map<uint64_t, Verdict> verdicts;
};

namespace {

// Helpers whose probe has ended, kept running for the next probe (a rebuild opens one probe
// per track, and a run of rebuilds opens many): starting one is the costly part of a short
// probe. A helper takes a new configuration with each probe.
constexpr size_t kMaxIdleDecoders = 4;

struct IdleDecoders {
  std::mutex mu;
  std::vector<platform::ChildSession> idle;  // oldest first
};

IdleDecoders& idle_decoders() {
  static IdleDecoders* pool = new IdleDecoders();  // never destroyed: probes may end at exit
  return *pool;
}

std::optional<platform::ChildSession> take_idle_decoder() {
  IdleDecoders& pool = idle_decoders();
  std::lock_guard lock(pool.mu);
  if (pool.idle.empty()) return std::nullopt;
  platform::ChildSession session = std::move(pool.idle.back());
  pool.idle.pop_back();
  return session;
}

void keep_idle_decoder(platform::ChildSession session) {
  if (!session.running()) return;
  std::optional<platform::ChildSession> dropped;  // ended outside the lock
  IdleDecoders& pool = idle_decoders();
  std::lock_guard lock(pool.mu);
  if (pool.idle.size() >= kMaxIdleDecoders) {
    dropped = std::move(pool.idle.front());
    pool.idle.erase(pool.idle.begin());
  }
  pool.idle.push_back(std::move(session));
}

}  // namespace

AacFrameProbe::AacFrameProbe() = default;
AacFrameProbe::~AacFrameProbe() {
  if (state) keep_idle_decoder(std::move(state->decoder));
}
AacFrameProbe::AacFrameProbe(AacFrameProbe&&) noexcept = default;
AacFrameProbe& AacFrameProbe::operator=(AacFrameProbe&& other) noexcept {
  if (this != &other) {
    if (state) keep_idle_decoder(std::move(state->decoder));
    channel_config = other.channel_config;
    state = std::move(other.state);
  }
  return *this;
}

namespace {

using Verdict = AacFrameProbe::State::Verdict;

// The verdicts kept at most; past that they are forgotten and measured again.
constexpr size_t kMaxKeptVerdicts = 65'536;
// A kept verdict's key: the position shifted past the length (below 2^13, the trial window).
static_assert(kAacTrialWindow < (uint64_t{1} << 13));
constexpr uint64_t kMaxKeyedPosition = uint64_t{1} << 50;

// Helper restarts after faults, per probe; past them every further trial fails.
constexpr uint32_t kMaxDecoderFaults = 8;
// How long one exchange (or the helper's start) may take.
constexpr auto kTrialTimeLimit = std::chrono::seconds(5);
// What one batch may hold: the helper's own limits on the bytes sent and on the trials.
constexpr uint64_t kMaxBatchBytes = 65'536;
constexpr size_t kMaxBatchTrials = 1'024;
// The extra lengths tried in one batch. The length search itself is not batched: each of its
// steps depends on the one before, and trials asked ahead would mostly be thrown away, while
// a trial's decode (a fresh decoder set up and run) costs far more than its exchange.
constexpr uint64_t kExtraLengthsPerBatch = 16;

void put_le(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Gives a running helper `config`; false when it refuses it or fails.
bool configure(platform::ChildSession& session, const std::vector<uint8_t>& config) {
  if (config.empty() || config.size() > 255) return false;
  std::vector<uint8_t> request = {static_cast<uint8_t>('C'), static_cast<uint8_t>(config.size())};
  request.insert(request.end(), config.begin(), config.end());
  uint8_t taken = 0;
  return session.exchange(request, std::span(&taken, 1), kTrialTimeLimit) && taken == 1;
}

// A running helper that took `config`, or nothing (none could start, or it refused it).
std::optional<platform::ChildSession> start_decoder(const std::vector<uint8_t>& config) {
  std::optional<platform::ChildSession> session = take_idle_decoder();
  if (!session) {
    auto started = platform::ChildSession::start(platform::helper_program_path(VL_AAC_TRIAL_RELPATH), {});
    if (!started) return std::nullopt;
    session = std::move(*started);
  }
  if (!configure(*session, config)) {
    keep_idle_decoder(std::move(*session));  // a refusal leaves it usable; a failure ended it
    return std::nullopt;
  }
  return session;
}

// Decodes each (offset, length) range of bytes in one exchange; nothing when the helper could
// not answer (it faulted, hung or went away: the next exchange starts a new one).
std::optional<std::vector<Verdict>> decode_batch(AacFrameProbe::State& state, Bytes bytes,
                                                 std::span<const std::pair<uint64_t, uint64_t>> ranges) {
  if (ranges.empty() || bytes.empty() || bytes.size() > kMaxBatchBytes || ranges.size() > kMaxBatchTrials) {
    return std::nullopt;
  }
  if (!state.decoder.running()) {
    if (state.faults >= kMaxDecoderFaults) return std::nullopt;
    auto restarted = start_decoder(state.config);
    if (!restarted) {
      state.faults = kMaxDecoderFaults;
      return std::nullopt;
    }
    state.decoder = std::move(*restarted);
  }
  auto& staging = state.staging;
  staging.clear();
  staging.push_back(static_cast<uint8_t>('T'));
  put_le(staging, bytes.size(), 4);
  staging.insert(staging.end(), bytes.begin(), bytes.end());
  put_le(staging, kAacPadding, 2);
  put_le(staging, ranges.size(), 2);
  for (const auto& [offset, len] : ranges) {
    put_le(staging, offset, 4);
    put_le(staging, len, 4);
  }
  state.answers.assign(ranges.size() * 5, 0);
  if (!state.decoder.exchange(staging, state.answers, kTrialTimeLimit)) {
    ++state.faults;
    return std::nullopt;
  }
  std::vector<Verdict> out(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    const uint8_t* a = &state.answers[i * 5];
    if (a[0] == 1) out[i] = {true, uint64_t{a[1]} | (uint64_t{a[2]} << 8) | (uint64_t{a[3]} << 16) | (uint64_t{a[4]} << 24)};
  }
  return out;
}

Verdict decode_once(AacFrameProbe::State& state, Bytes frame) {
  if (frame.empty()) return {};
  const std::pair<uint64_t, uint64_t> whole{0, frame.size()};
  const auto v = decode_batch(state, frame, std::span(&whole, 1));
  return v ? v->front() : Verdict{};
}

// Starts the kept verdicts again when the probe moves to other bytes or holds too many.
void use_source(AacFrameProbe::State& s, Bytes bytes, size_t adding) {
  if (s.source != bytes.data() || s.source_size != bytes.size() || s.verdicts.size() + adding >= kMaxKeptVerdicts) {
    s.verdicts.clear();
    s.source = bytes.data();
    s.source_size = bytes.size();
  }
}

bool keyed(Bytes bytes, uint64_t pos, uint64_t len) {
  return pos < kMaxKeyedPosition && len >= 1 && len <= kAacTrialWindow && pos <= bytes.size() && len <= bytes.size() - pos;
}

bool known(const AacFrameProbe& probe, Bytes bytes, uint64_t pos, uint64_t len) {
  if (!probe.state) return false;
  const AacFrameProbe::State& s = *probe.state;
  return s.source == bytes.data() && s.source_size == bytes.size() && keyed(bytes, pos, len) &&
         s.verdicts.contains((pos << 13) | len);
}

// Decodes the trials (position, length) of bytes not decided yet in one exchange and keeps
// their verdicts, so that the trial() calls that follow find them. A batch the helper does not
// answer leaves nothing kept.
void prefetch(AacFrameProbe& probe, Bytes bytes, std::vector<std::pair<uint64_t, uint64_t>> trials) {
  if (!probe.state) return;
  AacFrameProbe::State& s = *probe.state;
  std::erase_if(trials, [&](const auto& t) { return !keyed(bytes, t.first, t.second) || known(probe, bytes, t.first, t.second); });
  std::sort(trials.begin(), trials.end());
  trials.erase(std::unique(trials.begin(), trials.end()), trials.end());
  if (trials.size() > kMaxBatchTrials) trials.resize(kMaxBatchTrials);
  if (trials.size() < 2) return;  // a single trial costs the same asked alone
  uint64_t from = UINT64_MAX;
  for (const auto& t : trials) from = std::min(from, t.first);
  std::erase_if(trials, [&](const auto& t) { return t.first + t.second - from > kMaxBatchBytes; });
  uint64_t to = from;
  for (const auto& t : trials) to = std::max(to, t.first + t.second);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(trials.size());
  for (const auto& t : trials) ranges.emplace_back(t.first - from, t.second);
  const auto verdicts =
      decode_batch(s, bytes.subspan(static_cast<size_t>(from), static_cast<size_t>(to - from)), ranges);
  if (!verdicts) return;
  use_source(s, bytes, trials.size());
  for (size_t i = 0; i < trials.size(); ++i) s.verdicts.emplace((trials[i].first << 13) | trials[i].second, (*verdicts)[i]);
}

// A chain request: the bytes from a frame's start (enough for a few frames and the window
// trial of the last one), the frames followed at most, and the chains asked at once.
constexpr uint64_t kChainBytes = kAacTrialWindow + 4'096;
constexpr uint64_t kChainLinks = 32;
constexpr size_t kChainsPerExchange = 128;
// Verdicts left free beside those of a chain exchange.
constexpr size_t kChainRoom = 8'192;

uint64_t trial_window(uint64_t pos, uint64_t end) { return std::min(end, pos + kAacTrialWindow) - pos; }

// One exchange of chains; nothing is kept when the helper does not answer.
void prefetch_chain_batch(AacFrameProbe::State& s, Bytes bytes, std::span<const AacChainRange> ranges,
                          bool first_only) {
  if (ranges.empty()) return;
  if (!s.decoder.running()) {
    if (s.faults >= kMaxDecoderFaults) return;
    auto restarted = start_decoder(s.config);
    if (!restarted) {
      s.faults = kMaxDecoderFaults;
      return;
    }
    s.decoder = std::move(*restarted);
  }
  auto& staging = s.staging;
  staging.clear();
  staging.push_back(static_cast<uint8_t>('M'));
  put_le(staging, kAacPadding, 2);
  put_le(staging, kAacTrialWindow, 2);
  const uint64_t links = first_only ? 1 : kChainLinks;
  put_le(staging, links, 2);
  put_le(staging, ranges.size(), 2);
  put_le(staging, first_only ? 1 : 0, 2);
  for (const auto& [pos, end, stop] : ranges) {
    const uint64_t to = std::min(end, pos + kChainBytes);
    put_le(staging, to - pos, 4);
    put_le(staging, std::min<uint64_t>(end - pos, UINT32_MAX), 4);
    put_le(staging, std::min<uint64_t>(stop - pos, UINT32_MAX), 4);
    staging.insert(staging.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                   bytes.begin() + static_cast<std::ptrdiff_t>(to));
  }
  s.answers.assign(ranges.size() * links * 9, 0);
  if (!s.decoder.exchange(staging, s.answers, kTrialTimeLimit)) {
    ++s.faults;
    return;
  }
  auto le32 = [](const uint8_t* a) {
    return uint64_t{a[0]} | (uint64_t{a[1]} << 8) | (uint64_t{a[2]} << 16) | (uint64_t{a[3]} << 24);
  };
  std::vector<std::pair<uint64_t, Verdict>> found;
  for (size_t c = 0; c < ranges.size(); ++c) {
    const auto [pos, end, stop] = ranges[c];
    uint64_t x = pos;
    for (uint64_t link = 0; link < links && x < end && x < stop; ++link) {
      const uint8_t* a = &s.answers[(c * links + link) * 9];
      if (!(a[0] & 1)) break;
      const uint64_t window = trial_window(x, end);
      const bool ok = (a[0] & 2) != 0;
      const uint64_t consumed = ok ? le32(a + 1) : 0;
      found.emplace_back((x << 13) | window, Verdict{ok, consumed});
      if (!ok || consumed < 1 || consumed > window || first_only) break;
      const bool exact = (a[0] & 4) != 0;
      found.emplace_back((x << 13) | consumed, Verdict{exact, exact ? le32(a + 5) : 0});
      if (!exact) break;
      x += consumed;
    }
  }
  // Room for what was found and for the trials of the measures that use it, so that the kept
  // verdicts are not started again before those measures are made.
  use_source(s, bytes, found.size() + kChainRoom);
  for (const auto& [key, verdict] : found) s.verdicts.emplace(key, verdict);
}

}  // namespace

bool aac_frame_trial_known(const AacFrameProbe& probe, Bytes bytes, uint64_t pos, uint64_t end) {
  end = std::min<uint64_t>(end, bytes.size());
  return pos < end && known(probe, bytes, pos, trial_window(pos, end));
}

namespace {

void prefetch_ranges(AacFrameProbe& probe, Bytes bytes, std::span<const AacChainRange> ranges, bool first_only) {
  if (!probe.state) return;
  std::vector<AacChainRange> asked;
  for (AacChainRange r : ranges) {
    r.end = std::min<uint64_t>(r.end, bytes.size());
    r.stop = std::min(r.stop, r.end);
    if (r.start >= r.stop || r.start >= kMaxKeyedPosition || known(probe, bytes, r.start, trial_window(r.start, r.end)))
      continue;
    asked.push_back(r);
  }
  for (size_t i = 0; i < asked.size(); i += kChainsPerExchange) {
    const size_t n = std::min(kChainsPerExchange, asked.size() - i);
    prefetch_chain_batch(*probe.state, bytes, std::span(asked).subspan(i, n), first_only);
  }
}

}  // namespace

void prefetch_aac_chains(AacFrameProbe& probe, Bytes bytes, std::span<const AacChainRange> ranges) {
  prefetch_ranges(probe, bytes, ranges, false);
}

void prefetch_aac_first_trials(AacFrameProbe& probe, Bytes bytes, std::span<const AacChainRange> ranges) {
  prefetch_ranges(probe, bytes, ranges, true);
}

bool AacFrameProbe::decodes(Bytes frame) { return state && decode_once(*state, frame).ok; }

AacFrameProbe::Trial AacFrameProbe::trial(Bytes bytes, uint64_t pos, uint64_t len) {
  if (!state || pos > bytes.size() || len > bytes.size() - pos) return {};
  State& s = *state;
  use_source(s, bytes, 0);
  const Bytes frame = bytes.subspan(static_cast<size_t>(pos), static_cast<size_t>(len));
  if (!keyed(bytes, pos, len)) {
    const auto v = decode_once(s, frame);
    return {v.ok, v.consumed};
  }
  const uint64_t key = (pos << 13) | len;
  auto it = s.verdicts.find(key);
  if (it == s.verdicts.end()) {
    it = s.verdicts.emplace(key, decode_once(s, frame)).first;
  }
  return {it->second.ok, it->second.consumed};
}

namespace {

std::optional<uint32_t> read_audio_object_type(BitReader& r) {
  const auto t = r.read_bits(5);
  if (!t) return std::nullopt;
  if (*t != 31) return t;
  const auto ext = r.read_bits(6);
  if (!ext) return std::nullopt;
  return 32 + *ext;
}

struct Frequency {
  uint32_t index = 0;
  uint32_t explicit_value = 0;
};

std::optional<Frequency> read_sampling_frequency(BitReader& r) {
  const auto index = r.read_bits(4);
  if (!index) return std::nullopt;
  if (*index != 15) return Frequency{*index, 0};
  const auto value = r.read_bits(24);
  if (!value) return std::nullopt;
  return Frequency{15, *value};
}

std::optional<uint32_t> pce_channel_count(BitReader& r) {
  const auto frame_length = r.read_bit();
  const auto core = r.read_bit();
  if (!frame_length || *frame_length != 0 || !core || *core != 0 || !r.read_bit()) return std::nullopt;
  if (!r.skip(4 + 2 + 4)) return std::nullopt;
  const auto front = r.read_bits(4);
  const auto side = r.read_bits(4);
  const auto back = r.read_bits(4);
  const auto lfe = r.read_bits(2);
  const auto assoc = r.read_bits(3);
  const auto cc = r.read_bits(4);
  if (!front || *front != 1 || !side || *side || !back || *back || !lfe || *lfe || !assoc || *assoc || !cc || *cc) {
    return std::nullopt;
  }
  for (uint32_t bits : {4u, 4u, 3u}) {
    const auto present = r.read_bit();
    if (!present) return std::nullopt;
    if (*present && !r.skip(bits)) return std::nullopt;
  }
  const auto cpe = r.read_bit();
  if (!cpe) return std::nullopt;
  return *cpe ? 2u : 1u;
}

void put_bits(std::vector<uint8_t>& out, uint64_t& bit, uint32_t value, uint32_t n) {
  for (uint32_t i = n; i-- > 0;) {
    if (bit % 8 == 0) out.push_back(0);
    if ((value >> i) & 1u) out.back() = static_cast<uint8_t>(out.back() | (0x80u >> (bit % 8)));
    ++bit;
  }
}

}  // namespace

std::optional<DescriptorHeader> read_descriptor_header(Bytes b, uint64_t pos) {
  if (pos >= b.size()) return std::nullopt;
  const uint8_t tag = b[pos];
  uint64_t p = pos + 1, size = 0;
  for (int i = 0; i < 4; ++i) {
    if (p >= b.size()) return std::nullopt;
    const uint8_t c = b[p++];
    size = (size << 7) | (c & 0x7Fu);
    if (!(c & 0x80) || i == 3) break;
  }
  return DescriptorHeader{p, tag, std::min<uint64_t>(p + size, b.size())};
}

bool skip_aac_dse(BitReader& r) {
  const auto tag = r.read_bits(4);
  const auto align = r.read_bit();
  auto count = r.read_bits(8);
  if (!tag || !align || !count) return false;
  if (*count == 255) {
    const auto more = r.read_bits(8);
    if (!more) return false;
    *count += *more;
  }
  if (*align && r.position() % 8 && !r.skip(8 - r.position() % 8)) return false;
  return r.skip(uint64_t{*count} * 8);
}

std::optional<EsdsDecoderConfig> find_esds_decoder_config(Bytes entry) {
  const auto hit = find_bytes(entry, "esds", 0);
  if (!hit || *hit < 4) return std::nullopt;
  const uint64_t i = *hit;
  const uint64_t box_end = std::min<uint64_t>(entry.size(), i - 4 + be32(entry.data() + i - 4));
  const Bytes box = entry.first(static_cast<size_t>(box_end));
  if (i + 10 > box.size()) return std::nullopt;
  const auto es = read_descriptor_header(box, i + 8);
  if (!es || es->tag != 3) return std::nullopt;
  uint64_t p = es->header_end + 2;
  if (p >= es->end) return std::nullopt;
  const uint8_t flags = box[p++];
  if (flags & 0x80) p += 2;
  if (flags & 0x40) {
    if (p >= es->end) return std::nullopt;
    p += 1 + uint64_t{box[p]};
  }
  if (flags & 0x20) p += 2;
  const auto dc = read_descriptor_header(box, p);
  if (!dc || dc->tag != 4 || dc->end > es->end || dc->header_end >= dc->end) return std::nullopt;
  return EsdsDecoderConfig{box, *dc, box[dc->header_end]};
}

std::optional<std::vector<uint8_t>> find_audio_specific_config(Bytes entry) {
  const auto found = find_esds_decoder_config(entry);
  if (!found || found->object_type != 0x40) return std::nullopt;
  const Bytes box = found->box;
  const DescriptorHeader* dc = &found->config;
  const auto ds = read_descriptor_header(box, dc->header_end + 13);
  if (!ds || ds->tag != 5 || ds->end > dc->end || ds->end <= ds->header_end) return std::nullopt;
  return std::vector<uint8_t>(box.begin() + static_cast<std::ptrdiff_t>(ds->header_end),
                              box.begin() + static_cast<std::ptrdiff_t>(ds->end));
}

std::optional<AacFrameProbe> open_aac_decoder(Bytes asc) {
  BitReader r(asc);
  auto type = read_audio_object_type(r);
  const auto freq = read_sampling_frequency(r);
  const auto channels = r.read_bits(4);
  if (!type || !freq || !channels) return std::nullopt;
  if (*type == 5 || *type == 29) {
    if (!read_sampling_frequency(r)) return std::nullopt;
    type = read_audio_object_type(r);
    if (!type) return std::nullopt;
  }
  if (*type != 2 || (*channels & 8)) return std::nullopt;
  uint32_t channel_config = *channels;
  if (channel_config == 0) {
    const auto count = pce_channel_count(r);
    if (!count) return std::nullopt;
    channel_config = *count;
  }
  std::vector<uint8_t> config;
  uint64_t bit = 0;
  put_bits(config, bit, 2, 5);
  put_bits(config, bit, freq->index, 4);
  if (freq->index == 15) put_bits(config, bit, freq->explicit_value, 24);
  put_bits(config, bit, channel_config, 4);
  put_bits(config, bit, 0, 3);

  AacFrameProbe probe;
  probe.channel_config = channel_config;
  probe.state = std::make_unique<AacFrameProbe::State>();
  // The helper checks that the decoder takes the configuration before any trial.
  auto decoder = start_decoder(config);
  if (!decoder) return std::nullopt;
  probe.state->decoder = std::move(*decoder);
  probe.state->config = std::move(config);
  probe.state->staging.reserve(16 + 2 * kAacTrialWindow + 8 * (kAacExtraLengths + 1));
  return probe;
}

bool looks_like_raw_data_block(uint32_t channel_config, Bytes bytes, uint64_t pos) {
  if (pos >= bytes.size()) return false;
  BitReader r(bytes.subspan(static_cast<size_t>(pos)));
  for (int skipped = 0; skipped <= 3; ++skipped) {
    const auto id = r.read_bits(3);
    if (!id) return false;
    if (*id == 4) {  // DSE
      if (skipped == 3 || !skip_aac_dse(r)) return false;
      continue;
    }
    if (*id == 6) {  // FIL
      if (skipped == 3) return false;
      auto count = r.read_bits(4);
      if (!count) return false;
      if (*count == 15) {
        const auto esc = r.read_bits(8);
        if (!esc) return false;
        *count = 14 + *esc;
      }
      if (!r.skip(uint64_t{*count} * 8)) return false;
      continue;
    }
    const uint32_t expected = channel_config == 2 ? 1 : 0;
    if (*id != expected) return false;
    const auto tag = r.read_bits(4);
    if (!tag || *tag != 0) return false;
    if (expected == 0) {
      const auto gain = r.read_bits(8);
      const auto reserved = r.read_bit();
      return gain && reserved && *reserved == 0;
    }
    const auto common = r.read_bit();
    if (!common) return false;
    if (*common == 0 && !r.read_bits(8)) return false;
    const auto reserved = r.read_bit();
    return reserved && *reserved == 0;
  }
  return false;
}

bool decodes_as_aac_frame(AacFrameProbe& probe, Bytes bytes) { return probe.decodes(bytes); }

std::pair<uint64_t, AacFrameOutcome> measure_aac_frame(AacFrameProbe& probe, Bytes bytes, uint64_t pos, uint64_t end,
                                                       const NextVideoTest& next_video) {
  end = std::min<uint64_t>(end, bytes.size());
  if (pos >= end || !looks_like_raw_data_block(probe.channel_config, bytes.first(static_cast<size_t>(end)), pos)) {
    return {0, AacFrameOutcome::NotFound};
  }
  const uint64_t n = end - pos;
  const uint64_t window = std::min(n, kAacTrialWindow);
  auto decodes = [&](uint64_t from, uint64_t len) { return probe.trial(bytes, from, len).ok; };
  // Whether a frame of len bytes at pos is followed by another frame, the end, or a video sample.
  auto follows = [&](uint64_t len) -> std::optional<AacFrameOutcome> {
    const uint64_t f = pos + len;
    if (f == end) return AacFrameOutcome::Chained;
    if (looks_like_raw_data_block(probe.channel_config, bytes.first(static_cast<size_t>(end)), f) &&
        decodes(f, std::min(end, f + kAacTrialWindow) - f)) {
      return AacFrameOutcome::Chained;
    }
    if (next_video && next_video(f)) return AacFrameOutcome::BeforeVideo;
    return std::nullopt;
  };
  // The trial that tells whether a frame of len bytes is followed by another one.
  auto next_trial = [&](uint64_t len, std::vector<std::pair<uint64_t, uint64_t>>& out) {
    const uint64_t f = pos + len;
    if (f < end && looks_like_raw_data_block(probe.channel_config, bytes.first(static_cast<size_t>(end)), f)) {
      out.emplace_back(f, std::min(end, f + kAacTrialWindow) - f);
    }
  };
  const AacFrameProbe::Trial whole = probe.trial(bytes, pos, window);
  if (!whole.ok) return {window, AacFrameOutcome::NotFound};
  // The decoder's own measure first: its parse of the block ends, byte aligned, where the
  // frame ends. A frame that decodes at that length and is followed by the next one is taken.
  std::optional<uint64_t> own_length;
  if (const uint64_t own = whole.consumed; own >= 1 && own <= window) {
    std::vector<std::pair<uint64_t, uint64_t>> batch = {{pos, own}};
    next_trial(own, batch);
    prefetch(probe, bytes, std::move(batch));
    if (decodes(pos, own)) {
      if (const auto outcome = follows(own)) return {own, *outcome};
      own_length = own;
    }
  }
  // Else the shortest length that decodes and the lengths after it.
  uint64_t lo = 1;
  if (n >= 2) {
    uint64_t hi = window;
    while (lo < hi) {
      const uint64_t mid = (lo + hi) / 2;
      if (decodes(pos, mid)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
  }
  const uint64_t last = std::min(lo + kAacExtraLengths, window);
  for (uint64_t len = lo; len <= last; ++len) {
    if (len != lo && !known(probe, bytes, pos, len)) {
      // The next lengths in one exchange: most of them are tried when this one fails.
      std::vector<std::pair<uint64_t, uint64_t>> batch;
      for (uint64_t l = len; l <= std::min(last, len + kExtraLengthsPerBatch - 1); ++l) batch.emplace_back(pos, l);
      prefetch(probe, bytes, std::move(batch));
    }
    if (len != lo && !decodes(pos, len)) continue;
    // A frame the decoder parsed to a shorter end does not reach the range's end: the bytes
    // between are no part of it (a cut recording ends inside the video sample after its last
    // frame, and a decoder takes a frame with bytes after its end).
    if (own_length && len > *own_length && pos + len == end) continue;
    if (const auto outcome = follows(len)) return {len, *outcome};
  }
  // Nothing known follows, but the frame decodes to the end the decoder parsed.
  if (own_length) return {*own_length, AacFrameOutcome::Alone};
  return {last, AacFrameOutcome::NotFound};
}

Result<AacScan> scan_aac_frames(AacFrameProbe& probe, Bytes bytes, uint64_t start, uint64_t end, const CancelFlag& cancel) {
  AacScan scan;
  const uint64_t stop = std::min<uint64_t>(end, bytes.size());
  uint64_t pos = start;
  CancelPoll poll(cancel);
  while (pos < stop) {
    VL_TRY_STATUS(poll.step());
    const auto [len, outcome] = measure_aac_frame(probe, bytes, pos, stop, nullptr);
    if (outcome == AacFrameOutcome::NotFound || len == 0) break;
    scan.sizes.push_back(static_cast<uint32_t>(len));
    pos += len;
    if (outcome == AacFrameOutcome::Alone) break;
  }
  scan.end = pos;
  return scan;
}

Result<std::optional<std::vector<uint32_t>>> exact_aac_run(AacFrameProbe& probe, Bytes bytes, uint64_t start, uint64_t end,
                                                            const CancelFlag& cancel) {
  VL_TRY(auto scan, scan_aac_frames(probe, bytes, start, end, cancel));
  if (scan.sizes.empty() || scan.end != end) return std::optional<std::vector<uint32_t>>{};
  return std::optional<std::vector<uint32_t>>(std::move(scan.sizes));
}

Result<std::optional<uint64_t>> skip_aac_to_video(AacFrameProbe& probe, Bytes bytes, uint64_t pos, uint64_t end,
                                                  const NextVideoTest& is_video, const CancelFlag& cancel) {
  const uint64_t stop = std::min<uint64_t>(end, bytes.size());
  CancelPoll poll(cancel);
  for (uint64_t frame = 0; frame < kAacMaxSkippedFrames; ++frame) {
    VL_TRY_STATUS(poll.step());
    if (pos >= stop) return std::optional<uint64_t>{};
    const auto [len, outcome] = measure_aac_frame(probe, bytes, pos, stop, is_video);
    if (outcome == AacFrameOutcome::NotFound || outcome == AacFrameOutcome::Alone || len == 0) {
      return std::optional<uint64_t>{};
    }
    if (outcome == AacFrameOutcome::BeforeVideo) return std::optional<uint64_t>(pos + len);
    if (pos + len < stop && is_video(pos + len)) return std::optional<uint64_t>(pos + len);
    pos += len;
  }
  return std::optional<uint64_t>{};
}

}  // namespace vl::formats::media
