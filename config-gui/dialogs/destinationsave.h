// Saving a data destination page's settings into ovrad.conf, shared by the wizard's
// destination pages that write the file directly.
#pragma once

#include <QString>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

// Writes the values into section "daemon" of ovrad.conf, on a worker (the file is the
// group's); `done` (when given) follows on the page's thread with whether the file was
// written. On failure a warning titled `title` names the file and the wizard's Next/Finish
// stays off; on success the configuration counts as changed and Next/Finish is enabled. A
// value that would not read back as given refuses the save at once, said alike.
void saveDestinationSettings(QWidget* page, const QString& title,
                             const std::vector<std::pair<std::string, std::string>>& values,
                             std::function<void(bool written)> done = nullptr);
