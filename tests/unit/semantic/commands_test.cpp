// The matcher's commands over a real model folder (the tiny fixture model).

#include <gtest/gtest.h>

#include <fstream>

#include "database/database.hpp"
#include "fake_embedder.hpp"
#include "model_fixture.hpp"
#include "semantic/commands.hpp"
#include "test_app.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::semantic;
using namespace tolvane::semantic::test;

TEST(ModelLink, Normalisation) {
  const std::string def(DEFAULT_MODEL_URL);
  struct Case {
    std::string link;
    std::string stored;
  };
  const Case cases[] = {
      {"   ", ""},
      {def, ""},
      {def + "/", ""},
      {def + "/config.json", ""},
      {"https://huggingface.co/owner/repo", "https://huggingface.co/owner/repo/resolve/main"},
      {"https://hf-mirror.com/owner/repo/", "https://hf-mirror.com/owner/repo/resolve/main"},
      {"https://other.test/owner/repo", "https://other.test/owner/repo"},
      {"https://other.test/owner/repo/tree/dev/sub/folder", "https://other.test/owner/repo/resolve/dev"},
      {"https://other.test/owner/tree/a/b//", "https://other.test/owner/tree/a/b"},
      {"https://other.test/base/model.safetensors?download=1#x", "https://other.test/base"},
      {"https://other.test/base/config.json/config.json", "https://other.test/base/config.json"},
      {"HTTPS://User:pw@Other.TEST:443/Base/", "https://other.test/Base"},
      {"https://other.test:8443/a b", "https://other.test:8443/a%20b"},
  };
  for (const Case& c : cases) {
    auto got = normalize_model_url(c.link);
    ASSERT_TRUE(got.ok()) << c.link << ": " << got.error();
    EXPECT_EQ(*got, c.stored) << c.link;
  }
  struct Refusal {
    std::string link;
    std::string error;
  };
  const Refusal refusals[] = {
      {"http://huggingface.co/owner/repo", "The link has to start with https://"},
      {" not a link ", "\"not a link\" isn't a valid link."},
      {"https://", "\"https://\" isn't a valid link."},
      {"ftp://x.test/a", "The link has to start with https://"},
  };
  for (const Refusal& r : refusals) {
    auto got = normalize_model_url(r.link);
    ASSERT_FALSE(got.ok()) << r.link;
    EXPECT_EQ(got.error(), r.error);
  }
}

TEST(SemanticCommands, ThresholdLinkAndStatusPersist) {
  tolvane::test::TempDir tmp;
  auto state = SemanticState::create(tmp.path());
  const fs::path file = state->model_dir() / "semantic.json";
  EXPECT_EQ(semantic_set_threshold(*state, -0.5f), 0.0f);
  EXPECT_EQ(semantic_set_threshold(*state, 2.0f), 1.0f);
  EXPECT_EQ(semantic_set_threshold(*state, 0.25f), 0.25f);
  EXPECT_EQ(float_json(0.18f).dump(), "0.18");  // as the page and the file show it
  EXPECT_EQ(slurp(file), R"({"enabled":false,"threshold":0.25,"model_url":""})");

  auto status = semantic_set_model_url(*state, "https://huggingface.co/me/model");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(to_json(*status).dump(),
            R"({"enabled":false,"downloaded":false,"loaded":false,"downloading":false,"threshold":0.25,"terms":0,)"
            R"("model_url":"https://huggingface.co/me/model/resolve/main","model_url_is_default":false})");
  EXPECT_FALSE(semantic_set_model_url(*state, "http://x.test").ok());
  EXPECT_EQ(state->settings().model_url, "https://huggingface.co/me/model/resolve/main");

  state->downloading().store(true);
  auto refused = semantic_set_model_url(*state, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Wait for the current download to finish first.");
  state->downloading().store(false);
  status = semantic_set_model_url(*state, "  ");
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->model_url_is_default);
  EXPECT_EQ(status->model_url, DEFAULT_MODEL_URL);
}

TEST(SemanticCommands, EnableWithFilesPresentThenTestDisableAndDelete) {
  tolvane::test::TempDir tmp;
  tolvane::test::TestApp app{bare_app()};
  auto state = SemanticState::create(tmp.path());
  // The half-precision weights alone make a complete model: nothing is fetched
  // (the default link cannot be reached from here, so a fetch would fail).
  make_model_dir(state->model_dir(), {"model.fp16.safetensors"});
  auto status = semantic_enable(app, state);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->enabled && status->downloaded && status->loaded);
  EXPECT_EQ(status->terms, 0u);  // no database: the watchlist cannot be read
  EXPECT_NE(slurp(state->model_dir() / "semantic.json").find("\"enabled\":true"), std::string::npos);

  state->set_terms("jazz, hello world");
  auto matches = semantic_test(app, state, "hello world https://x.test");
  ASSERT_TRUE(matches.ok()) << matches.error();
  ASSERT_EQ(matches->size(), 2u);
  EXPECT_GE((*matches)[0].score, (*matches)[1].score);
  EXPECT_EQ(to_json(*matches)[0].begin().key(), "term");

  // Enabling again with a model loaded: the database is closed now (a
  // swap), so the terms in force stay rather than being emptied.
  app.manage(std::make_shared<DbState>());
  status = semantic_enable(app, state);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->terms, 2u);

  status = semantic_disable(*state);
  EXPECT_FALSE(status->enabled || status->loaded);
  EXPECT_TRUE(status->downloaded);
  EXPECT_EQ(status->terms, 0u);
  auto after = semantic_test(app, state, "hello");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "model not loaded");

  fs::create_directories(state->model_dir());
  std::ofstream(state->model_dir() / "model.safetensors.part") << "x";
  status = semantic_delete_model(*state);
  EXPECT_FALSE(status->enabled || status->downloaded || status->loaded);
  EXPECT_TRUE(fs::exists(state->model_dir() / "semantic.json"));
  EXPECT_TRUE(fs::exists(state->model_dir() / "model.safetensors.part"));
  EXPECT_FALSE(fs::exists(state->model_dir() / "model.fp16.safetensors"));
  status = semantic_delete_model(*state);  // nothing left to remove: still fine
  EXPECT_FALSE(status->downloaded);
}

TEST(SemanticCommands, AModelThatDoesNotLoadLosesItsFetchedFiles) {
  tolvane::test::TempDir tmp;
  tolvane::test::TestApp app{bare_app()};
  auto state = SemanticState::create(tmp.path());
  make_model_dir(state->model_dir(), {"model.fp16.safetensors"});
  std::ofstream(state->model_dir() / "model.safetensors") << "not a weights file";
  auto status = semantic_enable(app, state);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("Could not load the model: invalid safetensors file", 0), 0u) << status.error();
  for (const char* gone : {"config.json", "tokenizer.json", "model.safetensors"}) {
    EXPECT_FALSE(fs::exists(state->model_dir() / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(state->model_dir() / "model.fp16.safetensors"));
  EXPECT_FALSE(state->settings().enabled);
  EXPECT_FALSE(state->is_downloading());
}

TEST(SemanticInit, LoadsAtStartWhenEnabledAndReportsABrokenModel) {
  tolvane::test::TempDir tmp;
  {
    auto first = SemanticState::create(tmp.path());
    make_model_dir(first->model_dir(), {"model.safetensors"});
    first->update_settings([](Settings& s) { s.enabled = true; });
    first->save_settings();
  }
  // The load runs on the blocking pool; shutting the run time down waits for
  // it, however long a busy machine takes.
  auto state = SemanticState::create(tmp.path());
  {
    tolvane::test::TestApp app{bare_app()};
    state->init(app);
    app.runtime().shutdown();
  }
  EXPECT_TRUE(state->loaded());

  std::ofstream(state->model_dir() / "model.safetensors") << "broken";
  auto broken = SemanticState::create(tmp.path());
  ::testing::internal::CaptureStderr();
  {
    tolvane::test::TestApp app{bare_app()};
    broken->init(app);
    app.runtime().shutdown();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[semantic] could not load model: ", 0), 0u) << err;
  EXPECT_FALSE(broken->loaded());
  EXPECT_TRUE(fs::exists(broken->model_dir() / "model.safetensors"));  // nothing removed at start
}
