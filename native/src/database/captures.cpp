/*
 * Decides for each capture whether it may be written, then writes those that may. A list of two or
 * more is checked with one existence query and saved with one save_ratings call. A shorter list,
 * or one whose existence query or account lookup fails, goes through a loop that checks and saves
 * each capture alone. Both routes ask the same LeaveAlone rule and return one outcome per capture,
 * at that capture's own position.
 */
#include "database/captures.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "database/database.hpp"
#include "database/ratings.hpp"

namespace tolvane::database {
namespace {

// The ratings of those ids that exist already, and whether each is public.
Result<std::unordered_map<std::string, bool>> existing_ratings(GraphConnection& conn, std::vector<std::string> ids) {
  // An id with no stored rating gets no entry, so a missing key means "does not exist", while
  // false means "exists and is not public".
  std::unordered_map<std::string, bool> out;
  auto status = conn.each_row("UNWIND $ids AS id MATCH (r:RATING {ratingId: id}) RETURN r.ratingId, r.is_public",
                              {{"ids", GraphValue::text_list(std::move(ids))}}, [&](GraphRow& row) {
                                if (row.size() >= 2) out[row[0].display()] = cell::boolean(row[1]);
                              });
  if (!status) return fail(status.error());
  return out;
}

// The rule for a capture whose rating exists, given whether that rating is
// public; the account's DID is read when first needed.
class LeaveAlone {
 public:
  explicit LeaveAlone(GraphConnection& conn) : conn_(conn) {}

  // True means the stored rating must stay as it is. An empty DID matches no owner, and a failed
  // read is not kept, so the next call tries again.
  Result<bool> operator()(std::string_view owner, bool is_public) {
    if (is_public || owner == kLocalOwner) return true;
    if (!own_did_) {
      auto did = get_config(conn_, "atp_did");
      if (!did) return fail(did.error());
      own_did_ = std::move(*did);
    }
    return !own_did_->empty() && *own_did_ == owner;
  }

 private:
  GraphConnection& conn_;
  std::optional<std::string> own_did_;
};

// When the list's existence read fails: each capture with its own check
// and its own transaction.
std::vector<CaptureOutcome> save_one_by_one(GraphConnection& conn, std::vector<RatingData> captures) {
  std::vector<CaptureOutcome> outcomes;
  outcomes.reserve(captures.size());
  LeaveAlone leave_alone(conn);
  for (auto& capture : captures) {
    auto parts = split_rating_id(capture.id);
    // An id that does not split fails here without a query, so parts is set wherever it is used
    // below. Each capture is saved before the next is looked up, so a repeated id is found by this
    // read.
    auto existing = parts ? existing_ratings(conn, {capture.id}) : fail("Invalid ID format");
    if (!existing) {
      outcomes.push_back(CaptureOutcome::failed);
      continue;
    }
    if (auto found = existing->find(capture.id); found != existing->end()) {
      auto leave = leave_alone(parts->first, found->second);
      // When the rule cannot be decided, the capture counts as failed and is not written over the
      // existing rating.
      if (!leave || *leave) {
        outcomes.push_back(leave ? CaptureOutcome::left_alone : CaptureOutcome::failed);
        continue;
      }
    }
    outcomes.push_back(save_rating(conn, std::move(capture)) ? CaptureOutcome::saved : CaptureOutcome::failed);
  }
  return outcomes;
}

}  // namespace

std::vector<CaptureOutcome> save_capture_ratings(GraphConnection& conn, std::vector<RatingData> captures) {
  if (captures.size() <= 1) return save_one_by_one(conn, std::move(captures));
  std::vector<std::string> ids;
  ids.reserve(captures.size());
  for (const auto& c : captures) ids.push_back(c.id);
  auto existing = existing_ratings(conn, std::move(ids));
  if (!existing) return save_one_by_one(conn, std::move(captures));

  std::vector<CaptureOutcome> outcomes(captures.size(), CaptureOutcome::left_alone);
  LeaveAlone leave_alone(conn);
  // These views point into the ids inside captures, so no capture may be moved out before this
  // loop has ended.
  std::unordered_set<std::string_view> made;  // by an earlier capture of the list
  std::vector<std::size_t> kept_at;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    auto parts = split_rating_id(captures[i].id);
    if (!parts) {
      outcomes[i] = CaptureOutcome::failed;
      continue;
    }
    // If the signed-in account's id comes twice and is not stored yet, the first is kept and the
    // second left alone; for another account's id both are kept.
    auto found = existing->find(captures[i].id);
    if (found != existing->end() || made.contains(captures[i].id)) {
      // Captures are never public: one made by the list leaves only the
      // owner's rule.
      auto leave = leave_alone(parts->first, found != existing->end() && found->second);
      // Nothing has been written or moved out yet, so the whole list can start again one by one.
      if (!leave) return save_one_by_one(conn, std::move(captures));
      if (*leave) continue;
    }
    made.insert(captures[i].id);
    kept_at.push_back(i);
  }
  std::vector<RatingData> kept;
  kept.reserve(kept_at.size());
  for (std::size_t i : kept_at) kept.push_back(std::move(captures[i]));
  auto answers = save_ratings(conn, std::move(kept));
  // Answers follow the kept order, not the list's: with three captures and the middle one left
  // alone, kept_at is {0, 2} and answers[1] belongs to outcomes[2].
  for (std::size_t k = 0; k < kept_at.size(); ++k) {
    outcomes[kept_at[k]] = answers[k] ? CaptureOutcome::saved : CaptureOutcome::failed;
  }
  return outcomes;
}

}  // namespace tolvane::database
