#include "database/ratings.hpp"

#include <functional>
#include <iostream>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "database/database.hpp"

namespace tolvane::database {
namespace {

// Unicode lower case, the same whatever the user's locale.
std::string lower_case(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

GraphValue text_param(std::string_view s) { return GraphValue::text(std::string(s)); }

// The existence test of a rating id: true only when the engine says the
// OPTIONAL MATCH found nothing.
Result<bool> rating_is_new(GraphConnection& conn, std::string_view rating_id) {
  auto rows = run(conn, "OPTIONAL MATCH (r:RATING {ratingId: $rating_id}) RETURN r IS NULL",
                  {{"rating_id", text_param(rating_id)}});
  if (!rows) return fail(rows.error());
  if (rows->empty() || rows->front().empty()) return false;
  const auto& c = rows->front().front();
  return c.is_bool() && c.bool_value();
}

std::string first_text(const GraphRows& rows) {
  if (rows.empty() || rows.front().empty()) return {};
  return rows.front().front().display();
}

}  // namespace

Status save_rating_steps(GraphConnection& conn, std::string_view owner, std::string_view link,
                         const RatingData& data) {
  auto is_new = rating_is_new(conn, data.id);
  if (!is_new) return fail(is_new.error());

  auto person = run(conn,
                    "MERGE (l:LINK {url: $link_url}) MERGE (u:PERSON {identifier: $did}) "
                    "ON CREATE SET u.handle = $handle, u.last_rating = '' ON MATCH SET u.handle = $handle "
                    "RETURN u.last_rating",
                    {{"link_url", text_param(link)},
                     {"did", text_param(owner)},
                     {"handle", text_param(data.handle.value_or(""))}});
  if (!person) return fail(person.error());
  const std::string previous_last = first_text(*person);

  std::vector<std::string> tags;
  tags.reserve(data.tags.size());
  for (const auto& tag : data.tags) tags.push_back(lower_case(tag));

  auto rating = run(
      conn,
      "MATCH (u:PERSON {identifier: $did}), (l:LINK {url: $link_url}) MERGE (r:RATING {ratingId: $rating_id}) "
      "ON CREATE SET r.enjoyment = $enjoyment, r.time = $time, r.tags = $tags, r.post_text = $post_text, "
      "r.review_text = $review_text, r.is_explicit_review = CASE WHEN $is_explicit_review = 1 THEN true ELSE false "
      "END, r.is_public = CASE WHEN $is_public = 1 THEN true ELSE false END, r.at_uri = $at_uri "
      "ON MATCH SET r.is_public = CASE WHEN $is_public = 1 THEN true ELSE false END, r.at_uri = $at_uri "
      "MERGE (u)-[:POSTED]->(r) MERGE (r)-[:ABOUT]->(l)",
      {{"did", text_param(owner)},
       {"link_url", text_param(link)},
       {"rating_id", text_param(data.id)},
       {"enjoyment", GraphValue::int64(data.enjoyment)},
       {"time", GraphValue::int64(data.time)},
       {"tags", GraphValue::text_list(std::move(tags))},
       {"post_text", text_param(data.post_text.value_or(""))},
       {"review_text", text_param(data.review_text.value_or(""))},
       {"is_explicit_review", GraphValue::int64(data.is_explicit_review ? 1 : 0)},
       {"is_public", GraphValue::int64(data.is_public ? 1 : 0)},
       {"at_uri", text_param(data.at_uri.value_or(""))}});
  if (!rating) return fail(rating.error());

  if (!*is_new) return {};
  auto last = run(conn, "MATCH (u:PERSON {identifier: $did}) SET u.last_rating = $rating_id",
                  {{"did", text_param(owner)}, {"rating_id", text_param(data.id)}});
  if (!last) return fail(last.error());
  if (!previous_last.empty() && previous_last != data.id) {
    auto chain = run(conn,
                     "MATCH (p:RATING {ratingId: $prev}), (r:RATING {ratingId: $rating_id}) "
                     "MERGE (p)-[:NEXTRATING]->(r) MERGE (r)-[:PREVRATING]->(p)",
                     {{"prev", text_param(previous_last)}, {"rating_id", text_param(data.id)}});
    if (!chain) return fail(chain.error());
  }
  return {};
}

Result<std::string> save_rating(GraphConnection& conn, RatingData data) {
  auto parts = split_rating_id(data.id);
  if (!parts) return fail("Invalid ID format");
  // The parts are views into data.id, which stays put for the whole call.
  const std::string owner(parts->first);
  const std::string link(parts->second);

  if (auto saved = conn.transaction([&] { return save_rating_steps(conn, owner, link, data); }); !saved) {
    return fail(saved.error());
  }
  return "Captured rating for " + owner;
}

namespace {

// Reads over a list of keys, each found through its table's primary key.
constexpr std::string_view kPeopleOf =
    "UNWIND $ids AS id MATCH (u:PERSON {identifier: id}) RETURN u.identifier, u.last_rating";
constexpr std::string_view kRatingsOf = "UNWIND $ids AS id MATCH (r:RATING {ratingId: id}) RETURN r.ratingId";
constexpr std::string_view kLinksOf = "UNWIND $ids AS id MATCH (l:LINK {url: id}) RETURN l.url";
constexpr std::string_view kPostersOf =
    "UNWIND $ids AS id MATCH (u:PERSON)-[:POSTED]->(r:RATING {ratingId: id}) RETURN r.ratingId, u.identifier";
constexpr std::string_view kLinksAboutOf =
    "UNWIND $ids AS id MATCH (r:RATING {ratingId: id})-[:ABOUT]->(l:LINK) RETURN r.ratingId, l.url";

// Writes of many rows, each row a list of texts unwound whole (the
// engine's lists count from 1); numbers and flags travel as texts. The
// casts tell the engine types that it would otherwise take for STRING. A
// node is found through its primary key only when the key is a plain
// variable and one node is matched at a time: hence the WITH steps, without
// which each match scans its table.
constexpr std::string_view kCreateLinks = "UNWIND $rows AS url CREATE (:LINK {url: url})";
constexpr std::string_view kCreatePeople =
    "UNWIND CAST($rows AS STRING[][]) AS row CREATE (:PERSON {identifier: row[1], handle: row[2], last_rating: row[3]})";
constexpr std::string_view kUpdatePeople =
    "UNWIND CAST($rows AS STRING[][]) AS row WITH row, row[1] AS id MATCH (u:PERSON {identifier: id}) "
    "SET u.handle = row[2], u.last_rating = row[3]";
// A new rating's row: id, enjoyment, time, post text, review text, explicit
// review, public, AT-URI, then its tags.
constexpr std::string_view kCreateRatings =
    "UNWIND CAST($rows AS STRING[][]) AS row CREATE (:RATING {ratingId: row[1], enjoyment: CAST(row[2] AS INT64), "
    "time: CAST(row[3] AS INT64), tags: CAST(list_slice(row, 9, size(row)) AS STRING[]), post_text: row[4], review_text: row[5], "
    "is_explicit_review: row[6] = '1', is_public: row[7] = '1', at_uri: row[8]})";
constexpr std::size_t kPublicField = 6, kAtUriField = 7;
constexpr std::string_view kUpdateRatings =
    "UNWIND CAST($rows AS STRING[][]) AS row WITH row, row[1] AS id MATCH (r:RATING {ratingId: id}) "
    "SET r.is_public = row[2] = '1', r.at_uri = row[3]";
constexpr std::string_view kCreatePosted =
    "UNWIND CAST($rows AS STRING[][]) AS row WITH row[1] AS a, row[2] AS b MATCH (u:PERSON {identifier: a}) "
    "WITH u, b MATCH (r:RATING {ratingId: b}) CREATE (u)-[:POSTED]->(r)";
constexpr std::string_view kCreateAbout =
    "UNWIND CAST($rows AS STRING[][]) AS row WITH row[1] AS a, row[2] AS b MATCH (r:RATING {ratingId: a}) "
    "WITH r, b MATCH (l:LINK {url: b}) CREATE (r)-[:ABOUT]->(l)";
constexpr std::string_view kCreateChain =
    "UNWIND CAST($rows AS STRING[][]) AS row WITH row[1] AS a, row[2] AS b MATCH (p:RATING {ratingId: a}) "
    "WITH p, b MATCH (r:RATING {ratingId: b}) CREATE (p)-[:NEXTRATING]->(r), (r)-[:PREVRATING]->(p)";

std::string flag(bool b) { return b ? "1" : "0"; }

using Rows = std::vector<std::vector<std::string>>;

// Everything a batch writes, worked out from what the store holds before
// it, so that each table gets its new rows in the order single saves would
// add them.
struct BatchWrites {
  std::vector<std::string> new_links;
  Rows new_people, old_people;  // identifier, handle, last rating
  Rows created;                 // as kCreateRatings reads them
  Rows updated;                 // id, public, AT-URI
  Rows posted, about, chain;    // from, to
};

// What a batch reads first: the people, ratings, links and edges that its
// ratings meet in the store.
struct BatchReads {
  std::unordered_map<std::string, std::string> last_of_person;
  std::unordered_set<std::string> ratings, links;
  // "rating id" NUL "owner" and "rating id" NUL "link" of existing edges.
  std::unordered_set<std::string> posted, about;
};

std::string edge_key(std::string_view rating_id, std::string_view other) {
  std::string key(rating_id);
  key += '\0';
  key += other;
  return key;
}

template <class F>
Status read_rows(GraphConnection& conn, std::string_view statement, std::vector<std::string> ids, F&& on_row) {
  if (ids.empty()) return {};
  return conn.each_row(statement, {{"ids", GraphValue::text_list(std::move(ids))}}, [&](GraphRow& row) {
    if (row.size() >= 1) on_row(row);
  });
}

struct Planned {
  std::string_view owner, link;
  const RatingData* data;
};

Result<BatchReads> read_batch(GraphConnection& conn, const std::vector<Planned>& items) {
  BatchReads reads;
  std::vector<std::string> owners, ids, links;
  {
    std::unordered_set<std::string_view> seen_owner, seen_id, seen_link;
    for (const auto& item : items) {
      if (seen_owner.insert(item.owner).second) owners.emplace_back(item.owner);
      if (seen_id.insert(item.data->id).second) ids.push_back(item.data->id);
      if (seen_link.insert(item.link).second) links.emplace_back(item.link);
    }
  }
  auto st = read_rows(conn, kPeopleOf, owners, [&](GraphRow& row) {
    reads.last_of_person[row[0].display()] = row.size() > 1 ? row[1].display() : std::string();
  });
  if (!st) return fail(st.error());
  // A person's last rating may be one the batch does not name: whether it
  // still exists decides whether the chain goes on from it.
  std::vector<std::string> rating_keys = ids;
  for (const auto& [_, last] : reads.last_of_person)
    if (!last.empty()) rating_keys.push_back(last);
  st = read_rows(conn, kRatingsOf, std::move(rating_keys), [&](GraphRow& row) { reads.ratings.insert(row[0].display()); });
  if (!st) return fail(st.error());
  st = read_rows(conn, kLinksOf, std::move(links), [&](GraphRow& row) { reads.links.insert(row[0].display()); });
  if (!st) return fail(st.error());

  std::vector<std::string> existing;
  for (const auto& id : ids)
    if (reads.ratings.contains(id)) existing.push_back(id);
  if (existing.empty()) return reads;
  st = read_rows(conn, kPostersOf, existing, [&](GraphRow& row) {
    if (row.size() > 1) reads.posted.insert(edge_key(row[0].display(), row[1].display()));
  });
  if (!st) return fail(st.error());
  st = read_rows(conn, kLinksAboutOf, std::move(existing), [&](GraphRow& row) {
    if (row.size() > 1) reads.about.insert(edge_key(row[0].display(), row[1].display()));
  });
  if (!st) return fail(st.error());
  return reads;
}

// Follows save_rating_steps for each rating in turn, on the state read
// before the batch, and collects the rows to write.
BatchWrites plan_batch(const std::vector<Planned>& items, BatchReads reads) {
  BatchWrites w;
  struct Person {
    Rows* group;  // new_people or old_people
    std::size_t index;
  };
  std::unordered_map<std::string, Person> people;
  std::unordered_map<std::string, std::size_t> created_at, updated_at;

  for (const auto& item : items) {
    const RatingData& d = *item.data;
    const bool is_new = !reads.ratings.contains(d.id);
    const std::string owner(item.owner);
    const std::string link(item.link);

    if (reads.links.insert(link).second) w.new_links.push_back(link);

    auto person = people.find(owner);
    if (person == people.end()) {
      auto known = reads.last_of_person.find(owner);
      const bool existed = known != reads.last_of_person.end();
      Rows& group = existed ? w.old_people : w.new_people;
      person = people.emplace(owner, Person{&group, group.size()}).first;
      group.push_back({owner, "", existed ? known->second : std::string()});
    }
    auto& person_row = (*person->second.group)[person->second.index];
    person_row[1] = d.handle.value_or("");
    const std::string previous_last = person_row[2];

    if (is_new) {
      created_at[d.id] = w.created.size();
      std::vector<std::string> row{d.id,
                                   std::to_string(d.enjoyment),
                                   std::to_string(d.time),
                                   d.post_text.value_or(""),
                                   d.review_text.value_or(""),
                                   flag(d.is_explicit_review),
                                   flag(d.is_public),
                                   d.at_uri.value_or("")};
      for (const auto& tag : d.tags) row.push_back(lower_case(tag));
      w.created.push_back(std::move(row));
      reads.ratings.insert(d.id);
      w.posted.push_back({owner, d.id});
      w.about.push_back({d.id, link});
      reads.posted.insert(edge_key(d.id, owner));
      reads.about.insert(edge_key(d.id, link));
      person_row[2] = d.id;
      if (!previous_last.empty() && previous_last != d.id && reads.ratings.contains(previous_last))
        w.chain.push_back({previous_last, d.id});
      continue;
    }

    // An existing rating takes only the flag and the address; a rating made
    // earlier in this batch takes them in its own row.
    if (auto made = created_at.find(d.id); made != created_at.end()) {
      w.created[made->second][kPublicField] = flag(d.is_public);
      w.created[made->second][kAtUriField] = d.at_uri.value_or("");
    } else {
      auto [at, fresh] = updated_at.emplace(d.id, w.updated.size());
      if (fresh) w.updated.push_back({d.id, "", ""});
      w.updated[at->second][1] = flag(d.is_public);
      w.updated[at->second][2] = d.at_uri.value_or("");
    }
    // The merge of its edges adds whichever is missing.
    if (reads.posted.insert(edge_key(d.id, owner)).second) w.posted.push_back({owner, d.id});
    if (reads.about.insert(edge_key(d.id, link)).second) w.about.push_back({d.id, link});
  }
  return w;
}

template <class Column>
Status write_rows(GraphConnection& conn, std::string_view statement, Column& rows) {
  if (rows.empty()) return {};
  GraphValue value;
  if constexpr (std::is_same_v<Column, Rows>) {
    value = GraphValue::text_rows(std::move(rows));
  } else {
    value = GraphValue::text_list(std::move(rows));
  }
  auto r = run(conn, statement, {{"rows", std::move(value)}});
  if (!r) return fail(r.error());
  return {};
}

// In this order, stopping at the first failure: a failed statement ends
// the transaction, and a later one would run on its own.
Status write_batch(GraphConnection& conn, BatchWrites& w) {
  const std::function<Status()> steps[] = {
      [&] { return write_rows(conn, kCreateLinks, w.new_links); },
      [&] { return write_rows(conn, kCreatePeople, w.new_people); },
      [&] { return write_rows(conn, kUpdatePeople, w.old_people); },
      [&] { return write_rows(conn, kCreateRatings, w.created); },
      [&] { return write_rows(conn, kUpdateRatings, w.updated); },
      [&] { return write_rows(conn, kCreatePosted, w.posted); },
      [&] { return write_rows(conn, kCreateAbout, w.about); },
      [&] { return write_rows(conn, kCreateChain, w.chain); },
  };
  for (const auto& step : steps) {
    if (auto status = step(); !status) return status;
  }
  return {};
}

// What one rating adds to a transaction, roughly: its texts and a share
// of fixed costs. The engine keeps a transaction's new rows in its bounded
// memory until the commit has applied them, so a group is cut by bytes as
// well as by count.
std::size_t rating_bytes(const RatingData& d) {
  auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  std::size_t n = 256 + d.id.size() + size(d.handle) + size(d.post_text) + size(d.review_text) + size(d.at_uri);
  for (const auto& tag : d.tags) n += tag.size() + 16;
  return n;
}

// One group in one transaction; when that fails, each of its ratings is
// saved by itself, so that each still gets its own answer.
void save_group(GraphConnection& conn, const std::vector<Planned>& items, std::vector<RatingData>& ratings,
                const std::vector<std::size_t>& rating_of, std::vector<Result<std::string>>& answers,
                std::size_t first, std::size_t last) {
  const std::vector<Planned> group(items.begin() + static_cast<std::ptrdiff_t>(first),
                                   items.begin() + static_cast<std::ptrdiff_t>(last));
  auto batch = [&]() -> Status {
    auto reads = read_batch(conn, group);
    if (!reads) return fail(reads.error());
    auto writes = plan_batch(group, std::move(*reads));
    return write_batch(conn, writes);
  };
  Status written = conn.transaction(batch);
  if (written) return;
  std::cerr << "[store] saving " << group.size() << " ratings together failed (" << written.error()
            << "); saving them one by one" << std::endl;
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t r = rating_of[k];
    answers[r] = save_rating(conn, std::move(ratings[r]));
  }
}

}  // namespace

std::vector<Result<std::string>> save_ratings(GraphConnection& conn, std::vector<RatingData> ratings) {
  std::vector<Result<std::string>> answers;
  answers.reserve(ratings.size());
  std::vector<Planned> items;
  std::vector<std::size_t> rating_of;  // items[k] is ratings[rating_of[k]]
  items.reserve(ratings.size());
  rating_of.reserve(ratings.size());
  for (std::size_t r = 0; r < ratings.size(); ++r) {
    const auto& data = ratings[r];
    auto parts = split_rating_id(data.id);
    if (!parts) {
      answers.emplace_back(fail("Invalid ID format"));
      continue;
    }
    items.push_back({parts->first, parts->second, &data});
    rating_of.push_back(r);
    answers.emplace_back("Captured rating for " + std::string(parts->first));
  }

  // Groups in order, each a transaction of its own: a later group reads
  // what the earlier ones stored, as single saves in turn would.
  std::size_t first = 0, bytes = 0;
  for (std::size_t k = 0; k < items.size(); ++k) {
    const std::size_t size = rating_bytes(*items[k].data);
    if (k > first && (k - first == kGroupRatings || bytes + size > kGroupBytes)) {
      save_group(conn, items, ratings, rating_of, answers, first, k);
      first = k;
      bytes = 0;
    }
    bytes += size;
  }
  if (first < items.size()) save_group(conn, items, ratings, rating_of, answers, first, items.size());
  return answers;
}

Status delete_rating(GraphConnection& conn, std::string_view rating_id) {
  const GraphParams id{{"rating_id", text_param(rating_id)}};
  auto prev = run(conn, "MATCH (t:RATING {ratingId: $rating_id})-[:PREVRATING]->(p:RATING) RETURN p.ratingId", id);
  if (!prev) return fail(prev.error());

  auto last = run(conn, "MATCH (u:PERSON) WHERE u.last_rating = $rating_id SET u.last_rating = $prev",
                  {{"rating_id", text_param(rating_id)}, {"prev", GraphValue::text(first_text(*prev))}});
  if (!last) return fail(last.error());

  constexpr std::string_view statements[] = {
      "MATCH (target:RATING {ratingId: $rating_id}) OPTIONAL MATCH (prev:RATING)-[:NEXTRATING]->(target) "
      "OPTIONAL MATCH (target)-[:NEXTRATING]->(next:RATING) WITH prev, next WHERE prev IS NOT NULL AND next IS NOT "
      "NULL MERGE (prev)-[:NEXTRATING]->(next) MERGE (next)-[:PREVRATING]->(prev)",
      "MATCH (target:RATING {ratingId: $rating_id}) OPTIONAL MATCH (target)-[r1:ABOUT]->() OPTIONAL MATCH "
      "()-[r2:POSTED]->(target) OPTIONAL MATCH (target)-[r3:NEXTRATING]->() OPTIONAL MATCH "
      "()-[r4:NEXTRATING]->(target) OPTIONAL MATCH (target)-[r5:PREVRATING]->() OPTIONAL MATCH "
      "()-[r6:PREVRATING]->(target) DELETE r1, r2, r3, r4, r5, r6",
      "MATCH (target:RATING {ratingId: $rating_id}) DELETE target",
  };
  for (auto statement : statements) {
    if (auto r = run(conn, statement, id); !r) return fail(r.error());
  }
  return {};
}

Result<std::int64_t> prune_captures(GraphConnection& conn, std::int64_t cutoff,
                                    const std::vector<std::string>& own_identifiers) {
  std::unordered_set<std::string> candidates;
  auto status = conn.each_row(
      "MATCH (r:RATING) WHERE r.time < $cutoff AND list_contains(r.tags, 'firehose-auto') AND r.is_public = false "
      "AND r.is_explicit_review = false RETURN r.ratingId",
      {{"cutoff", GraphValue::int64(cutoff)}}, [&](GraphRow& row) {
        if (!row.empty()) candidates.insert(row[0].display());
      });
  if (!status) return fail(status.error());

  std::unordered_set<std::string> protected_ids;
  status = conn.each_row(
      "MATCH (me:PERSON)-[:POSTED]->(:RATING)-[:ABOUT]->(:LINK)<-[:ABOUT]-(r:RATING) WHERE me.identifier IN $own "
      "RETURN DISTINCT r.ratingId",
      {{"own", GraphValue::text_list(own_identifiers)}}, [&](GraphRow& row) {
        if (!row.empty()) protected_ids.insert(row[0].display());
      });
  if (!status) return fail(status.error());

  std::vector<std::string> doomed;
  doomed.reserve(candidates.size());
  for (const auto& id : candidates) {
    if (!protected_ids.contains(id)) doomed.push_back(id);
  }
  if (doomed.empty()) return std::int64_t{0};

  constexpr std::size_t kBatch = 500;
  for (std::size_t start = 0; start < doomed.size(); start += kBatch) {
    const auto end = std::min(doomed.size(), start + kBatch);
    std::vector<std::string> ids(doomed.begin() + static_cast<std::ptrdiff_t>(start),
                                 doomed.begin() + static_cast<std::ptrdiff_t>(end));
    // Each id is found through the primary key. The engine answers
    // "WHERE r.ratingId IN $ids" with a scan of every rating per batch, which
    // makes a large pruning quadratic.
    auto r = run(conn, "UNWIND $ids AS id MATCH (r:RATING {ratingId: id}) DETACH DELETE r",
                 {{"ids", GraphValue::text_list(std::move(ids))}});
    if (!r) return fail(r.error());
  }
  if (auto r = run(conn, "MATCH (l:LINK) WHERE NOT (l)<-[:ABOUT]-(:RATING) DELETE l"); !r) return fail(r.error());
  if (auto r = run(conn, "MATCH (u:PERSON) WHERE NOT (u)-[:POSTED]->(:RATING) DELETE u"); !r) return fail(r.error());
  if (auto r = rebuild_last_rating_pointers(conn); !r) return fail(r.error());
  return static_cast<std::int64_t>(doomed.size());
}

std::optional<std::int64_t> capture_cutoff(std::int64_t now, std::int64_t days) {
  std::int64_t seconds = 0;
  std::int64_t cutoff = 0;
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &seconds)) return std::nullopt;
  if (__builtin_sub_overflow(now, seconds, &cutoff)) return std::nullopt;
  return cutoff;
}

}  // namespace tolvane::database
