// A modal dialog that has an owner. The owner may be deleted while the
// dialog's own event loop runs (a logout or a session end from elsewhere);
// Qt then deletes the dialog with it, so the dialog lives on the heap, never
// on the stack, and the run tells the caller that the owner is gone.
#ifndef OWNEDMODAL_H
#define OWNEDMODAL_H

#include <QDialog>
#include <QPointer>

// exec()'s result when the owner went during the run: the caller touches
// nothing of the owner after that.
constexpr int MODAL_OWNER_GONE = -1;

template <class D>
class COwnedModal {
public:
    // Takes a dialog made with new and its owner as parent.
    explicit COwnedModal(D* dialog) : m_dialog(dialog), m_owner(dialog->parentWidget()) {}
    ~COwnedModal() { delete m_dialog.data(); }
    COwnedModal(const COwnedModal&) = delete;
    COwnedModal& operator=(const COwnedModal&) = delete;

    D* operator->() const { return m_dialog.data(); }
    D* get() const { return m_dialog.data(); }

    int exec()
    {
        const bool owned = !m_owner.isNull();
        const int result = m_dialog->exec();
        if ((owned && m_owner.isNull()) || m_dialog.isNull()) {
            return MODAL_OWNER_GONE;
        }
        return result;
    }

private:
    QPointer<D> m_dialog;
    QPointer<QWidget> m_owner;
};

#endif
