// kltool - inspect, check, export and import tables; see `kltool --help`.
#include "tools/kltool/kltool.h"

int main(int argc, char **argv) { return kl::kltool::Main(argc, argv); }
