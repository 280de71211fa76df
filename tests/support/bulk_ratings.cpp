/*
 * Builds a made-up graph of people, links and ratings as '|'-separated text, one file per table,
 * and returns the statements that load it. One generator with a fixed seed feeds the random
 * choices in loop order, so adding, dropping or moving a draw changes the data that follows it.
 * Rows are streamed out as they are made, and the files are closed before the statements are
 * returned, so an import finds complete files.
 */
#include "bulk_ratings.hpp"

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <set>

namespace tolvane::test {
namespace {

constexpr int kRatingsPerPerson = 10;
constexpr int kHubRaters = 1000;

class CsvFiles {
 public:
  explicit CsvFiles(const std::filesystem::path& dir) : dir_(dir) { std::filesystem::create_directories(dir); }
  // Opens a table's file on first use and returns the same stream afterwards, so later rows append
  // to it instead of truncating it.
  std::ofstream& operator[](const std::string& table) {
    auto it = files_.find(table);
    if (it == files_.end()) it = files_.emplace(table, std::ofstream(path(table))).first;
    return it->second;
  }
  std::string path(const std::string& table) const { return (dir_ / (table + ".csv")).string(); }
  void close() {
    for (auto& [_, f] : files_) f.close();
  }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::ofstream> files_;
};

}  // namespace

std::string bulk_person(int j) {
  if (j == 0) return "Tolvane";
  if (j == 1) return "did:plc:me";
  return "did:plc:p" + std::to_string(j);
}

std::vector<std::string> write_bulk_ratings(int n, const std::filesystem::path& dir) {
  CsvFiles csv(dir);
  const int people = n / kRatingsPerPerson;
  const int links = n / 5;
  std::mt19937_64 rng(20240601);
  std::set<std::string> all_links;
  for (int j = 0; j < people; ++j) {
    const std::string person = bulk_person(j);
    std::set<std::string> rated;
    std::string previous;
    for (int r = 0; r < kRatingsPerPerson; ++r) {
      std::string link;
      if (r == 0 && j < kHubRaters) {
        link = kBulkHub;
      } else {
        // Draws again until the link is new to this person. The pool must hold more links than one
        // person rates, or this loop would not end; n = 10,000 gives 2,000 links.
        do link = "site" + std::to_string(rng() % links) + ".example/item";
        while (rated.count(link) || link == kBulkHub);
      }
      rated.insert(link);
      all_links.insert(link);
      const std::string id = person + ":" + link;
      // Numbers everybody's first ratings before the second ones. With 1,000 people, person 3 gets
      // 3, 1003, 2003 and so on, so the times in one chain rise and no index repeats.
      const std::int64_t index = static_cast<std::int64_t>(r) * people + j;
      // The owner's hub rating is fixed at 8 and takes no draw from the generator; the others fall
      // in 1 to 10.
      const std::int64_t enjoyment = (j == 0 && r == 0) ? 8 : 1 + static_cast<std::int64_t>(rng() % 10);
      const std::string review = index % 20 == 0 ? "A Needle in review " + std::to_string(index) : "";
      csv["rating"] << id << '|' << enjoyment << '|' << 1600000000 + index << '|'
                    << (r % 3 == 0 ? "[news,tech]" : "[]") << "|post " << index << '|' << review << '|'
                    << (review.empty() ? "false" : "true") << "|false|\n";
      csv["posted"] << person << '|' << id << '\n';
      csv["about"] << id << '|' << link << '\n';
      if (!previous.empty()) {
        csv["next"] << previous << '|' << id << '\n';
        csv["prev"] << id << '|' << previous << '\n';
      }
      previous = id;
    }
    // By now previous holds the person's last rating, so the row points at the newest end of the
    // chain.
    csv["person"] << person << "|p" << j << ".test|" << previous << '\n';
  }
  for (const auto& link : all_links) csv["link"] << link << '\n';
  for (int j = 2; j < 22; ++j) csv["subscription"] << bulk_person(j) << "|p" << j << '\n';
  csv.close();

  std::vector<std::string> statements;
  const std::pair<const char*, const char*> tables[] = {
      {"PERSON", "person"}, {"LINK", "link"},   {"RATING", "rating"},   {"SUBSCRIPTION", "subscription"},
      {"POSTED", "posted"}, {"ABOUT", "about"}, {"NEXTRATING", "next"}, {"PREVRATING", "prev"},
  };
  // The rows of posted, about, next and prev name people, links and ratings by key, so those three
  // tables are loaded before them.
  for (const auto& [table, file] : tables) {
    statements.push_back(std::string("COPY ") + table + " FROM '" + csv.path(file) + "' (HEADER=false, DELIM='|')");
  }
  for (const char* column : {"post_text", "review_text", "at_uri"}) {
    statements.push_back(std::string("MATCH (r:RATING) WHERE r.") + column + " IS NULL SET r." + column + " = ''");
  }
  return statements;
}

}  // namespace tolvane::test
