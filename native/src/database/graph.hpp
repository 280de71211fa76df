#pragma once
// The embedded graph engine behind a small interface of our own, so that only
// graph.cpp sees the engine's (very large) header.
//
// Lifetimes: a query result never outlives the call that made it (rows are
// copied into GraphValues), a GraphConnection must be destroyed before the
// GraphDatabase it came from. Both are move-only RAII handles.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace tolvane {

// A typed value: a statement parameter (text, INT64, list of texts) or a
// result cell. Cells keep the engine's display text of the value, which is
// how the store reads them back; lists keep their elements, and booleans
// also keep their value for the two existence checks that read it directly.
class GraphValue {
 public:
  enum class Kind { Null, Text, Int64, Bool, List, Other };

  GraphValue() = default;
  static GraphValue null();
  static GraphValue text(std::string s);
  static GraphValue int64(std::int64_t i);
  static GraphValue boolean(bool b);
  static GraphValue text_list(std::vector<std::string> items);
  // A list of lists of texts (STRING[][]): rows of one statement, each
  // unwound whole, which the engine reads far faster than one element of
  // each of several lists per row.
  static GraphValue text_rows(std::vector<std::vector<std::string>> rows);
  // A cell of some other engine type, known only by its display text.
  static GraphValue other(std::string display);
  static GraphValue list(std::vector<GraphValue> elements, std::string display);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  // The engine's display text: null is "", booleans "True"/"False".
  const std::string& display() const { return display_; }
  std::int64_t int64_value() const { return int_; }
  bool bool_value() const { return bool_; }
  const std::vector<GraphValue>& elements() const { return elements_; }

 private:
  Kind kind_ = Kind::Null;
  std::string display_;
  std::int64_t int_ = 0;
  bool bool_ = false;
  std::vector<GraphValue> elements_;
};

using GraphRow = std::vector<GraphValue>;
using GraphRows = std::vector<GraphRow>;
using GraphParams = std::vector<std::pair<std::string, GraphValue>>;

// The cell rules shared by every reader of the store.
namespace cell {
// Display text, unchanged.
inline const std::string& text(const GraphValue& v) { return v.display(); }
// Signed 64-bit decimal: optional sign and digits only; anything else, or
// a value out of range, gives 0.
std::int64_t integer(const GraphValue& v);
std::int64_t parse_integer(std::string_view text);
// True exactly for the display text "True".
inline bool boolean(const GraphValue& v) { return v.display() == "True"; }
// Each element's display text for a list cell; the empty list otherwise.
std::vector<std::string> strings(const GraphValue& v);
}  // namespace cell

class GraphConnection;

// How much of the machine the engine may take. Zero leaves the engine's own
// choice: a buffer pool of 80% of the machine's memory, one query thread per
// core, a checkpoint every 16 MiB of log.
struct GraphMemory {
  std::uint64_t buffer_pool_bytes = 0;
  std::uint64_t max_threads = 0;
  // The write-ahead log's size at which the engine folds it into the file
  // (the engine's own: 16 MiB). Until then the engine also keeps every
  // committed change in memory, outside the pool.
  std::uint64_t checkpoint_bytes = 0;
};

class GraphDatabase {
 public:
  // Opens (creating when missing) the database at path. The buffer pool holds
  // the cached pages of the file and every query's working memory. When a
  // statement needs more than the pool can free, its connection opens the
  // engine afresh from the files with twice the pool (up to a quarter of the
  // machine's memory): the engine's own clean-up after such a failure can
  // stop half-way and leave it unsafe to write. A statement outside an
  // explicit transaction then runs once more; inside one, it fails with the
  // engine's text, and the transaction is gone.
  static Result<GraphDatabase> open(const std::string& path, const GraphMemory& memory = {});

  GraphDatabase(GraphDatabase&&) noexcept;
  GraphDatabase& operator=(GraphDatabase&&) noexcept;
  ~GraphDatabase();

  Result<GraphConnection> connect();

  struct Impl;

 private:
  explicit GraphDatabase(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class GraphConnection {
 public:
  GraphConnection(GraphConnection&&) noexcept;
  GraphConnection& operator=(GraphConnection&&) noexcept;
  ~GraphConnection();

  // A statement without parameters; every row is collected.
  Result<GraphRows> query(std::string_view statement);
  // Prepare, then execute with named parameters; every row is collected.
  Result<GraphRows> execute(std::string_view statement, const GraphParams& params);
  // Prepare and execute, handing each row to on_row as the engine yields it,
  // without keeping them all.
  template <class F>
  Status each_row(std::string_view statement, const GraphParams& params, F&& on_row) {
    return each_row_impl(statement, &params, RowSink(on_row));
  }
  // The same for a statement without parameters, run as a plain query.
  template <class F>
  Status each_row(std::string_view statement, F&& on_row) {
    return each_row_impl(statement, nullptr, RowSink(on_row));
  }
  // Only prepares the statement: the engine's text when it does not prepare.
  // Lets a caller whose statement failed tell a refused statement from a
  // failed run.
  Status prepare_only(std::string_view statement);

  // Runs body between BEGIN TRANSACTION and COMMIT; anything that fails
  // ends the transaction with nothing of it kept. A transaction that failed
  // for want of memory runs once more, on the engine opened afresh with more.
  Status transaction(const std::function<Status()>& body);

  // The engine's memory bound now: the one it was opened with, or more
  // after a statement needed more (see GraphDatabase::open).
  std::uint64_t buffer_pool_bytes() const;

  // Folding the log into the file (a checkpoint) costs time that grows with
  // the store, and the engine does it inside the COMMIT that crosses its
  // threshold, where nothing else can use the store. While the returned
  // guard lives, commits leave the log as it is, so that a writer that
  // wants to keep its holds of the store short can fold it in a hold of its
  // own: checkpoint_due() says when, checkpoint() does it.
  class DeferredCheckpoints {
   public:
    explicit DeferredCheckpoints(GraphConnection& conn);
    DeferredCheckpoints(const DeferredCheckpoints&) = delete;
    DeferredCheckpoints& operator=(const DeferredCheckpoints&) = delete;
    ~DeferredCheckpoints();

   private:
    GraphConnection& conn_;
  };
  [[nodiscard]] DeferredCheckpoints defer_checkpoints() { return DeferredCheckpoints(*this); }
  // The log's size now; whether it has grown to the size at which the
  // engine would fold it by itself.
  std::uint64_t log_bytes() const;
  bool checkpoint_due() const;
  Status checkpoint();

  struct Impl;

 private:
  friend class GraphDatabase;
  struct RowSink {
    template <class F>
    explicit RowSink(F& f) : ctx(&f), fn([](void* c, GraphRow& row) { (*static_cast<F*>(c))(row); }) {}
    void* ctx;
    void (*fn)(void*, GraphRow&);
  };
  Status each_row_impl(std::string_view statement, const GraphParams* params, RowSink sink);
  // One run of a statement; the engine's text when it fails.
  std::optional<std::string> run_once(std::string_view statement, const GraphParams* params, RowSink sink);
  explicit GraphConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane
