#pragma once

// A file the Qt check must refuse (the check test runs it on this folder).
#include <QObject>
