/*
 * Prints the program name and version, and exits with status 0.
 */
#include <iostream>

int main()
{
    std::cout << "Varnholde 1.3" << std::endl;
    return 0;
}
