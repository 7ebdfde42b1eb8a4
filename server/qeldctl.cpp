// qeldctl: the administrator's tool for qeld's accounts, domains, sessions and offer.
#include "server/QeldCtl.h"

#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    // Whatever the database leaves beside it is the owner's alone.
    umask(077);
    QeldCtl ctl(std::cin, STDIN_FILENO, std::cout, std::cerr);
    return ctl.Run(std::vector<std::string>(argv + 1, argv + argc));
}
