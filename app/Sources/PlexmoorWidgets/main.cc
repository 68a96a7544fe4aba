/*
 * Forwards argc and argv to the widget bundle's main and returns its status.
 */
#include "PlexmoorWidgets/usage_widget.h"

int main(int argc, char** argv) { return PlexmoorWidgets::PlexmoorWidgets::main(argc, argv); }
