// The program's entry: everything happens in run().
#include "shell/app_config.hpp"
#include "lib/lib.hpp"

int main(int argc, char** argv) { return tolvane::run(tolvane::generated::context(), argc, argv); }
