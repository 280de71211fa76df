#pragma once
// Stores of many ratings for tests and benchmarks, written as CSV files for
// the engine's bulk import (COPY ... FROM): a rating at a time through the
// store would take minutes.
//
// Shape of a store of N ratings: N/10 people rate 10 links each, one chain
// per person, in time order; links come from a pool of N/5. Person 0 is the
// local owner ("Tolvane") and person 1 the account ("did:plc:me"); people
// 0..999 rate the hub link first, so 1,000 people go on from it somewhere,
// and the local owner likes it, so the shared-interest query reads all its
// raters. Every 20th rating carries a review with the word "Needle"; people
// 2..21 are subscriptions. The same N always gives the same files.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::test {

inline constexpr const char* kBulkHub = "hub.example/item";

// "Tolvane", "did:plc:me", then "did:plc:p<j>".
std::string bulk_person(int j);

// Writes the CSV files of a store of n ratings (n a multiple of 10, at least
// 10,000) into dir, and answers the statements that import them, in order.
// Fields are '|'-separated; empty text fields come in as null, so the last
// statements set them to '' as the store itself writes them.
std::vector<std::string> write_bulk_ratings(int n, const std::filesystem::path& dir);

}  // namespace tolvane::test
