#include "app/app.h"

int main(int argc, char** argv) { return qvmh::app::Run(argc, argv); }
