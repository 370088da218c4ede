#include "gateway/http_scan.h"

#include <algorithm>
#include <cstring>

#include "gateway/schedules.h"

namespace lumarkin::gateway {

void PhraseScanner::Attach(const filter::ImageView* image, FindingSink* sink) {
  image_ = image != nullptr && image->ScansPhrases() ? image : nullptr;
  sink_ = sink;
  state_ = image_ != nullptr ? image_->Phrases().Start() : 0;
}

void PhraseScanner::Restart() {
  if (image_ != nullptr) state_ = image_->Phrases().Start();
}

void PhraseScanner::Found(std::uint32_t pattern, const std::uint8_t* text, std::size_t start,
                          std::size_t end, bool confirmed) {
  const filter::EntryRecord& entry = image_->PhraseEntry(pattern);
  if (!InForce(*image_, image_->PhraseEntryIndex(pattern))) return;
  if ((entry.actions & filter::kActionCensor) != 0 && end > start) masks_.emplace_back(start, end);
  if (!confirmed) return;
  if ((entry.actions & filter::kActionDisconnect) != 0) disconnect_ = true;
  if (sink_ != nullptr)
    sink_->PhraseFound(image_->PhraseEntryIndex(pattern), text + start, end - start);
}

void PhraseScanner::FeedBytes(const std::uint8_t* data, std::size_t size, EmitFunction emit,
                              void* context) {
  if (size == 0) return;
  if (image_ == nullptr) {
    emit(context, data, size);
    return;
  }
  if (work_.empty()) {
    // Nothing held: the bytes are scanned where they are, and go on from
    // there unless something in them is to be masked (a copy, then).
    const std::size_t keep = ScanPiece(data, 0, size);
    if (masks_.empty()) {
      emit(context, data, size - keep);
      work_.assign(data + size - keep, data + size);
      return;
    }
    work_.assign(data, data + size);
    Release(work_.size() - keep, emit, context);
    return;
  }
  const std::size_t before = work_.size();
  work_.insert(work_.end(), data, data + size);
  Release(work_.size() - ScanPiece(work_.data(), before, size), emit, context);
}

// Scans text[before, before + size), the bytes after those held, and says
// how many at the end to hold: only those a match could still complete
// from (a word that begins no phrase goes on at once), at most kHoldBack.
// So the second run that finds where the partial matches begin covers the
// last kHoldBack bytes alone.
std::size_t PhraseScanner::ScanPiece(const std::uint8_t* text, std::size_t before,
                                     std::size_t size) {
  const filter::PhraseMatcher& matcher = image_->Phrases();
  const std::size_t head = size > kHoldBack ? size - kHoldBack : 0;
  std::size_t base = before;
  auto found = [&](std::uint32_t pattern, std::size_t end) {
    end += base;
    Found(pattern, text, matcher.MatchStart(pattern, text, end), end, true);
  };
  if (head > 0) state_ = matcher.Scan(state_, text + before, head, found);
  const std::uint32_t tailStart = state_;
  const std::size_t tail = size - head;
  base = before + head;
  state_ = matcher.Scan(state_, text + base, tail, found);
  if (matcher.Quiet(state_)) return 0;
  const std::size_t open = matcher.PartialFrom(tailStart, text + base, tail);
  return std::min(open <= tail ? tail - open : before + size, kHoldBack);
}

void PhraseScanner::FinishBytes(EmitFunction emit, void* context) {
  if (image_ != nullptr && !work_.empty()) {
    const filter::PhraseMatcher& matcher = image_->Phrases();
    const std::uint8_t* text = work_.data();
    const std::size_t end = work_.size();
    matcher.Pending(state_, [&](std::uint32_t pattern) {
      Found(pattern, text, matcher.MatchStart(pattern, text, end), end, true);
    });
  }
  Release(work_.size(), emit, context);
  Restart();
}

void PhraseScanner::FlushBytes(EmitFunction emit, void* context) {
  if (image_ != nullptr && !work_.empty()) {
    const filter::PhraseMatcher& matcher = image_->Phrases();
    const std::uint8_t* text = work_.data();
    const std::size_t end = work_.size();
    matcher.Pending(state_, [&](std::uint32_t pattern) {
      Found(pattern, text, matcher.MatchStart(pattern, text, end), end, false);
    });
  }
  Release(work_.size(), emit, context);
}

void PhraseScanner::Release(std::size_t count, EmitFunction emit, void* context) {
  if (count == 0) return;
  // Masks are put on the bytes as they leave; the part of a mask that
  // falls on bytes still held stays for later.
  std::vector<std::pair<std::size_t, std::size_t>> later;
  for (auto [start, end] : masks_) {
    std::size_t stop = std::min(end, count);
    if (start < stop) std::memset(work_.data() + start, '*', stop - start);
    if (end > count) later.emplace_back(std::max(start, count) - count, end - count);
  }
  masks_ = std::move(later);
  emit(context, work_.data(), count);
  work_.erase(work_.begin(), work_.begin() + static_cast<std::ptrdiff_t>(count));
}

void PhraseScanner::ScanInPlace(std::uint8_t* data, std::size_t size) {
  if (image_ == nullptr || size == 0) return;
  const filter::PhraseMatcher& matcher = image_->Phrases();
  masks_.clear();
  state_ = matcher.Scan(state_, data, size, [&](std::uint32_t pattern, std::size_t end) {
    Found(pattern, data, matcher.MatchStart(pattern, data, end), end, true);
  });
  matcher.Pending(state_, [&](std::uint32_t pattern) {
    Found(pattern, data, matcher.MatchStart(pattern, data, size), size, false);
  });
  for (auto [start, end] : masks_) std::memset(data + start, '*', end - start);
  masks_.clear();
}

}  // namespace lumarkin::gateway

namespace lumarkin::gateway {

void PhraseScanner::Trim() {
  if (work_.empty()) std::vector<std::uint8_t>().swap(work_);
  if (masks_.empty()) std::vector<std::pair<std::size_t, std::size_t>>().swap(masks_);
}

}  // namespace lumarkin::gateway
