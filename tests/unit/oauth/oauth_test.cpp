// The log line of an io.tolvane: link: never a query parameter.

#include <gtest/gtest.h>

#include "oauth/oauth.hpp"

namespace {

using namespace tolvane;

// Checks that link_received_line cuts a link at its "?", so code and state stay out of the log,
// and that the verdict goes by prefix: "callbackextra" still counts as the login redirect.
TEST(OAuthLinks, LogLines) {
  EXPECT_EQ(oauth::link_received_line("io.tolvane:/oauth/callback?code=secret&state=s"),
            "[oauth] link received: io.tolvane:/oauth/callback (login redirect, finishing the login)");
  EXPECT_EQ(oauth::link_received_line("io.tolvane:/oauth/callbackextra"),
            "[oauth] link received: io.tolvane:/oauth/callbackextra (login redirect, finishing the login)");
  EXPECT_EQ(oauth::link_received_line("io.tolvane:/other?x=1"),
            "[oauth] link received: io.tolvane:/other (not the login redirect, ignored)");
}

}  // namespace
