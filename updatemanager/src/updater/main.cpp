/*
 * Hands the command line straight to the updater application's entry point.
 */
#include "updatemanager/src/updater/UpdaterApp.h"

int main(int argc, char* argv[])
{
    return Norvane::Updater::JUCEUpdaterApplication::Main(argc, argv);
}
