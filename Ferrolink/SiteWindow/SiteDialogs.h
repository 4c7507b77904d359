#pragma once

#include "Ferrolink/SiteWindow/SiteDetailController.h"

class QMessageBox;
class QWidget;

// The pane's confirmations as message boxes: "Cancel" (also Escape, and the default) and one
// destructive button, named "cancelButton" and "destructiveButton" for tests and assistive
// technology. Shown with open() by the caller; deleted when closed.
namespace SiteDialogs {

QMessageBox *confirmation(const SiteDetailController::Confirmation &confirmation,
                          const QString &objectName, QWidget *parent);

// A warning with one "OK" (the default, also Escape) named "okButton"; texts shown as they stand.
QMessageBox *alert(const QString &title, const QString &message, const QString &objectName, QWidget *parent);

// Updates the texts of an open confirmation (the disconnect count changes while it shows).
void update(QMessageBox *box, const SiteDetailController::Confirmation &confirmation);

// A warning with only "OK" (named "okButton"), laid out as the confirmations are.
QMessageBox *notice(const QString &title, const QString &message, const QString &objectName, QWidget *parent);

// Widens the message so that a word of it (a key's fingerprint) fits on one line.
void fitWord(QMessageBox *box, const QString &word);

} // namespace SiteDialogs
