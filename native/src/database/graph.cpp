#include "database/graph.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <unordered_map>

#include "kuzu.hpp"

namespace tolvane {

namespace kc = kuzu::common;

// --- GraphValue ------------------------------------------------------------

GraphValue GraphValue::null() { return GraphValue(); }

GraphValue GraphValue::text(std::string s) {
  GraphValue v;
  v.kind_ = Kind::Text;
  v.display_ = std::move(s);
  return v;
}

GraphValue GraphValue::int64(std::int64_t i) {
  GraphValue v;
  v.kind_ = Kind::Int64;
  v.int_ = i;
  v.display_ = std::to_string(i);
  return v;
}

GraphValue GraphValue::boolean(bool b) {
  GraphValue v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  v.display_ = b ? "True" : "False";
  return v;
}

GraphValue GraphValue::text_list(std::vector<std::string> items) {
  std::vector<GraphValue> elements;
  elements.reserve(items.size());
  for (auto& item : items) elements.push_back(text(std::move(item)));
  return list(std::move(elements), "");
}

GraphValue GraphValue::text_rows(std::vector<std::vector<std::string>> rows) {
  std::vector<GraphValue> elements;
  elements.reserve(rows.size());
  for (auto& row : rows) elements.push_back(text_list(std::move(row)));
  return list(std::move(elements), "");
}

GraphValue GraphValue::other(std::string display) {
  GraphValue v;
  v.kind_ = Kind::Other;
  v.display_ = std::move(display);
  return v;
}

GraphValue GraphValue::list(std::vector<GraphValue> elements, std::string display) {
  GraphValue v;
  v.kind_ = Kind::List;
  v.elements_ = std::move(elements);
  v.display_ = std::move(display);
  return v;
}

// --- cell rules ---------------------------------------------------------------

std::int64_t cell::parse_integer(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t start = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    start = 1;
  }
  std::string_view digits = text.substr(start);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Parse with the sign attached so that the most negative value fits.
  std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return 0;
  return value;
}

std::int64_t cell::integer(const GraphValue& v) { return parse_integer(v.display()); }

std::vector<std::string> cell::strings(const GraphValue& v) {
  std::vector<std::string> out;
  if (!v.is_list()) return out;
  out.reserve(v.elements().size());
  for (const auto& e : v.elements()) out.push_back(e.display());
  return out;
}

// --- conversion to and from the engine -------------------------------------

namespace {

GraphValue from_engine(const kc::Value& value) {
  if (value.isNull()) return GraphValue::null();
  const auto id = value.getDataType().getLogicalTypeID();
  switch (id) {
    case kc::LogicalTypeID::STRING:
      return GraphValue::text(value.getValue<std::string>());
    case kc::LogicalTypeID::INT64:
      return GraphValue::int64(value.getValue<std::int64_t>());
    case kc::LogicalTypeID::BOOL:
      return GraphValue::boolean(value.getValue<bool>());
    case kc::LogicalTypeID::LIST:
    case kc::LogicalTypeID::ARRAY: {
      std::vector<GraphValue> elements;
      const auto n = kc::NestedVal::getChildrenSize(&value);
      elements.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) elements.push_back(from_engine(*kc::NestedVal::getChildVal(&value, i)));
      return GraphValue::list(std::move(elements), value.toString());
    }
    default:
      return GraphValue::other(value.toString());
  }
}

std::unique_ptr<kc::Value> to_engine(const GraphValue& v) {
  switch (v.kind()) {
    case GraphValue::Kind::Text:
      return std::make_unique<kc::Value>(v.display());
    case GraphValue::Kind::Int64:
      return std::make_unique<kc::Value>(static_cast<std::int64_t>(v.int64_value()));
    case GraphValue::Kind::Bool:
      return std::make_unique<kc::Value>(v.bool_value());
    case GraphValue::Kind::List: {
      if (!v.elements().empty() && v.elements().front().is_list()) {
        std::vector<std::unique_ptr<kc::Value>> rows;
        rows.reserve(v.elements().size());
        for (const auto& e : v.elements()) rows.push_back(to_engine(e));
        return std::make_unique<kc::Value>(kc::LogicalType::LIST(kc::LogicalType::LIST(kc::LogicalType::STRING())),
                                           std::move(rows));
      }
      std::vector<std::unique_ptr<kc::Value>> children;
      children.reserve(v.elements().size());
      for (const auto& e : v.elements()) children.push_back(std::make_unique<kc::Value>(e.display()));
      return std::make_unique<kc::Value>(kc::LogicalType::LIST(kc::LogicalType::STRING()), std::move(children));
    }
    case GraphValue::Kind::Null:
    case GraphValue::Kind::Other:
      break;
  }
  return std::make_unique<kc::Value>(kc::Value::createNullValue());
}

GraphRow read_row(kuzu::processor::FlatTuple& tuple) {
  GraphRow row;
  const auto n = tuple.len();
  row.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) row.push_back(from_engine(*tuple.getValue(i)));
  return row;
}

}  // namespace

// --- GraphDatabase -----------------------------------------------------------

struct GraphDatabase::Impl {
  Impl(std::string path, kuzu::main::SystemConfig config) : path(std::move(path)), config(config) {}
  std::string path;
  kuzu::main::SystemConfig config;
  std::unique_ptr<kuzu::main::Database> db;
  // Connections made from this database and alive: the engine can be
  // opened afresh under a connection only when it is the only one.
  int connections = 0;

  // The buffer pool holds, besides cached pages, what a query or a commit
  // works on, and some of that grows with the store: the engine rewrites a
  // person's whole list of ratings in memory when it folds a new rating
  // into the file. A pool that proves too small is doubled, up to this share
  // of the machine's memory, when the engine opens afresh.
  static constexpr std::uint64_t kLargestPoolShare = 4;
  void grow_pool();
};

GraphDatabase::GraphDatabase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GraphDatabase::GraphDatabase(GraphDatabase&&) noexcept = default;
GraphDatabase& GraphDatabase::operator=(GraphDatabase&&) noexcept = default;
GraphDatabase::~GraphDatabase() = default;

Result<GraphDatabase> GraphDatabase::open(const std::string& path, const GraphMemory& memory) {
  try {
    // The engine reads zero in both fields as "choose for me".
    kuzu::main::SystemConfig config(memory.buffer_pool_bytes, memory.max_threads);
#ifdef TOLVANE_ENGINE_MAX_DB_SIZE
    // The engine reserves address space for the largest database it may
    // grow to (8 TiB by default); a sanitizer's shadow memory leaves less.
    config.maxDBSize = TOLVANE_ENGINE_MAX_DB_SIZE;
#endif
    if (memory.checkpoint_bytes != 0) config.checkpointThreshold = memory.checkpoint_bytes;
    auto impl = std::make_unique<Impl>(path, config);
    impl->db = std::make_unique<kuzu::main::Database>(path, config);
    return GraphDatabase(std::move(impl));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

struct GraphConnection::Impl {
  explicit Impl(GraphDatabase::Impl& owner) : owner(owner) { ++owner.connections; }
  ~Impl() {
    prepared.clear();
    conn.reset();
    --owner.connections;
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  GraphDatabase::Impl& owner;
  std::unique_ptr<kuzu::main::Connection> conn;
  // Set when the engine failed in a way that its own clean-up may not have
  // undone: out of memory in its buffer pool (which can stop a commit or a
  // rollback half-way, leaving rows that no transaction owns and later
  // writes conflicting with them or crashing) or a COMMIT that failed. The
  // next statement first opens the engine afresh from its files, which hold
  // exactly the transactions that were committed whole.
  bool suspect = false;
  // The engine keeps every statement ever prepared on a connection until the
  // connection closes (tens of kilobytes each), so preparing a statement for
  // each call let the program grow without end. Each distinct statement text
  // is prepared once and reused: the store has a few dozen such texts.
  // Declared after the connection, so destroyed before it.
  std::unordered_map<std::string, std::unique_ptr<kuzu::main::PreparedStatement>> prepared;

  // The statement prepared once, or the engine's text when it does not
  // prepare (nothing is kept then).
  Result<kuzu::main::PreparedStatement*> prepare(std::string_view statement) {
    auto it = prepared.find(std::string(statement));
    if (it != prepared.end()) return it->second.get();
    auto fresh = conn->prepare(statement);
    if (!fresh->isSuccess()) return fail(fresh->getErrorMessage());
    return prepared.emplace(std::string(statement), std::move(fresh)).first->second.get();
  }

  // What the engine's text tells of its state after a failed statement.
  // Returns whether the statement failed for want of memory.
  bool note_failure(std::string_view statement, std::string_view error) {
    const bool pool = error.find(kPoolExhausted) != std::string_view::npos;
    if (pool || statement == "COMMIT") suspect = true;
    if (pool) grow_pool = failed_for_memory = true;
    return pool;
  }

  // Drops the engine's memory of the database, without folding it into the
  // file, and opens it again (with a larger pool when the last failure was
  // for want of one); the prepared statements go with the old connection.
  // With other connections open only this one is made anew.
  void start_afresh() {
    prepared.clear();
    in_transaction = false;
    if (owner.connections == 1 || !owner.db) {
      try {
        if (conn && owner.db) (void)conn->query("CALL force_checkpoint_on_close=false");
      } catch (const std::exception&) {
        // Closing checkpoints then; nothing better can be done.
      }
      conn.reset();
      owner.db.reset();
      if (grow_pool) owner.grow_pool();
      owner.db = std::make_unique<kuzu::main::Database>(owner.path, owner.config);
    } else {
      conn.reset();
    }
    conn = std::make_unique<kuzu::main::Connection>(owner.db.get());
    suspect = false;
    grow_pool = false;
  }

  // Opens the engine afresh first when the last failure calls for it.
  Status ready() {
    if (!suspect && conn) return {};
    try {
      start_afresh();
      return {};
    } catch (const std::exception& e) {
      return fail(std::string("database could not be opened again: ") + e.what());
    }
  }

  // Whether a statement opens or ends an explicit transaction.
  void track_transaction(std::string_view statement) {
    if (statement == "BEGIN TRANSACTION") in_transaction = true;
    if (statement == "COMMIT" || statement == "ROLLBACK") in_transaction = false;
  }

  static constexpr std::string_view kPoolExhausted = "Buffer manager exception";

  // Inside BEGIN TRANSACTION ... COMMIT: a failed statement there ends the
  // whole transaction, so it cannot simply be run again.
  bool in_transaction = false;
  bool grow_pool = false;
  // Since the start of the current transaction(), a statement failed for
  // want of memory.
  bool failed_for_memory = false;
};

void GraphDatabase::Impl::grow_pool() {
  // Zero is the engine's own choice, already most of the machine.
  if (config.bufferPoolSize == 0) return;
  const auto pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  const std::uint64_t machine = pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 0;
  const std::uint64_t cap = std::max<std::uint64_t>(machine / kLargestPoolShare, config.bufferPoolSize);
  config.bufferPoolSize = std::min(config.bufferPoolSize * 2, cap);
  std::cerr << "[store] the database needed more memory; it may now use " << (config.bufferPoolSize >> 20)
            << " MiB" << std::endl;
}

Result<GraphConnection> GraphDatabase::connect() {
  assert(impl_);
  try {
    auto impl = std::make_unique<GraphConnection::Impl>(*impl_);
    impl->conn = std::make_unique<kuzu::main::Connection>(impl_->db.get());
    return GraphConnection(std::move(impl));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// --- GraphConnection ---------------------------------------------------------

GraphConnection::GraphConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GraphConnection::GraphConnection(GraphConnection&&) noexcept = default;
GraphConnection& GraphConnection::operator=(GraphConnection&&) noexcept = default;
GraphConnection::~GraphConnection() = default;

Status GraphConnection::each_row_impl(std::string_view statement, const GraphParams* params, RowSink sink) {
  assert(impl_);
  for (int attempt = 0;; ++attempt) {
    if (auto ready = impl_->ready(); !ready) return ready;
    const bool alone = !impl_->in_transaction;
    impl_->track_transaction(statement);
    auto error = run_once(statement, params, sink);
    if (!error) return {};
    const bool for_memory = impl_->note_failure(statement, *error);
    impl_->in_transaction = false;  // a failure ends an explicit transaction too
    // A statement of its own is its own transaction, which the engine
    // undid whole: it runs once more on the engine opened afresh with more
    // memory. Inside a transaction the caller decides.
    if (for_memory && alone && attempt == 0) continue;
    return fail(std::move(*error));
  }
}

std::optional<std::string> GraphConnection::run_once(std::string_view statement, const GraphParams* params,
                                                     RowSink sink) {
  try {
    std::unique_ptr<kuzu::main::QueryResult> result;
    if (params == nullptr) {
      result = impl_->conn->query(statement);
    } else {
      auto prepared = impl_->prepare(statement);
      if (!prepared) return prepared.error();
      std::unordered_map<std::string, std::unique_ptr<kc::Value>> input;
      for (const auto& [name, value] : *params) input[name] = to_engine(value);
      result = impl_->conn->executeWithParams(*prepared, std::move(input));
    }
    if (!result->isSuccess()) return result->getErrorMessage();
    while (result->hasNext()) {
      auto tuple = result->getNext();
      GraphRow row = read_row(*tuple);
      sink.fn(sink.ctx, row);
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

Status GraphConnection::transaction(const std::function<Status()>& body) {
  assert(impl_);
  Status done;
  for (int attempt = 0; attempt < 2; ++attempt) {
    impl_->failed_for_memory = false;
    done = [&]() -> Status {
      if (auto begin = query("BEGIN TRANSACTION"); !begin) return fail(begin.error());
      if (auto status = body(); !status) return status;
      if (auto commit = query("COMMIT"); !commit) return fail(commit.error());
      return {};
    }();
    if (done) return done;
    // A failed statement has already ended the transaction, so ROLLBACK
    // answers an error then; it matters only when the body itself failed
    // without the engine (a value it could not use).
    if (impl_->in_transaction) (void)query("ROLLBACK");
    // Opened afresh with more memory, the engine holds exactly what was
    // committed: the whole transaction runs again on that.
    if (!impl_->failed_for_memory) break;
  }
  return done;
}

std::uint64_t GraphConnection::buffer_pool_bytes() const {
  assert(impl_);
  return impl_->owner.config.bufferPoolSize;
}

GraphConnection::DeferredCheckpoints::DeferredCheckpoints(GraphConnection& conn) : conn_(conn) {
  // A failed setting leaves the engine folding at its threshold: slower
  // holds, nothing lost.
  (void)conn_.query("CALL auto_checkpoint=false");
}

GraphConnection::DeferredCheckpoints::~DeferredCheckpoints() {
  // An engine opened afresh in between starts from its configuration, which
  // folds by itself; this only matters for the engine that was told not to.
  (void)conn_.query("CALL auto_checkpoint=true");
}

std::uint64_t GraphConnection::log_bytes() const {
  assert(impl_);
  // The engine appends to this file from the first write after a fold and
  // removes it when it folds.
  std::error_code error;
  const auto size = std::filesystem::file_size(impl_->owner.path + ".wal", error);
  return error ? 0 : size;
}

bool GraphConnection::checkpoint_due() const { return log_bytes() >= impl_->owner.config.checkpointThreshold; }

Status GraphConnection::checkpoint() {
  auto folded = query("CHECKPOINT");
  if (!folded) return fail(folded.error());
  return {};
}

Status GraphConnection::prepare_only(std::string_view statement) {
  assert(impl_);
  if (auto ready = impl_->ready(); !ready) return ready;
  try {
    auto prepared = impl_->prepare(statement);
    if (!prepared) return fail(prepared.error());
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<GraphRows> GraphConnection::query(std::string_view statement) {
  GraphRows rows;
  auto status = each_row(statement, [&](GraphRow& row) { rows.push_back(std::move(row)); });
  if (!status) return fail(status.error());
  return rows;
}

Result<GraphRows> GraphConnection::execute(std::string_view statement, const GraphParams& params) {
  GraphRows rows;
  auto status = each_row(statement, params, [&](GraphRow& row) { rows.push_back(std::move(row)); });
  if (!status) return fail(status.error());
  return rows;
}

}  // namespace tolvane
