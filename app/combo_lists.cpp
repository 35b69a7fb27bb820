/*
 * Fills combo boxes, sorted or in arrival order, and reads their texts back.
 */
#include "app/combo_lists.h"

int AddSortedEntry(QComboBox& list, const QString& text) {
    int index = 0;
    // Needs a list that is already sorted; adding "b" to a, B, c gives index 2.
    while (index < list.count() &&
           QString::compare(list.itemText(index), text, Qt::CaseInsensitive) <= 0) {
        ++index;
    }
    list.insertItem(index, text);
    return index;
}

int AddEntry(QComboBox& list, const QString& text) {
    list.addItem(text);
    return list.count() - 1;
}

QStringList Entries(const QComboBox& list) {
    QStringList texts;
    for (int i = 0; i < list.count(); ++i) {
        texts.append(list.itemText(i));
    }
    return texts;
}
