/*
 * Runs the wire tool on the arguments after the program name; any escaping exception becomes one
 * stderr line and exit 2.
 */
#include "qelwire/WireTool.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    try {
        return WireTool(std::cout, std::cerr).Run({argv + 1, argv + argc});
    } catch (const std::exception& e) {
        std::cerr << "qelwire: " << e.what() << "\n";
        return 2;
    }
}
