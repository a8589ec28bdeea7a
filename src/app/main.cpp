#include "app/KavrelApp.h"

int main(int argc, char** argv) {
    kavrel::KavrelApp app;
    return app.Run(argc, argv);
}
