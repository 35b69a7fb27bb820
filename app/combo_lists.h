#pragma once
// Entries of the window's drop-down lists. The device list keeps its entries
// in text order (compared without regard to case, as a sorted list box does);
// the other lists keep the order in which entries were added.

#include <QComboBox>
#include <QString>
#include <QStringList>

// Adds text in text order: after every entry that does not sort after it.
// Returns the new entry's index.
int AddSortedEntry(QComboBox& list, const QString& text);
// Adds text at the end. Returns the new entry's index.
int AddEntry(QComboBox& list, const QString& text);
// The entries' texts in list order.
QStringList Entries(const QComboBox& list);
