// Saving a data destination page's settings into ovrad.conf, shared by the wizard's
// destination pages that write the file directly.
#pragma once

#include <QString>

#include <string>
#include <utility>
#include <vector>

class QWidget;

// Writes the values. On failure a warning titled `title` names the file and the wizard's
// Next/Finish stays off; on success the configuration counts as changed and Next/Finish
// is enabled. Returns whether the file was written.
bool saveDestinationSettings(QWidget* page, const QString& title,
                             const std::vector<std::pair<std::string, std::string>>& values);
