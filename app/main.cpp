// mediaconv: loads the plugins, then inspects, converts and tests files through the framework.
#include "cli/cli.h"

int main(int argc, char **argv)
{
    return mediaconv_main(argc, argv);
}
