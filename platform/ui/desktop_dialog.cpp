// Dialogs of the desktop form: a window made from the dialog's template, its controls laid out in
// the template's rows (controls whose heights overlap share a row, in the order of their x).
#include <algorithm>
#include <map>
#include <optional>

#include "platform/ui/desktop_internal.h"
#include "platform/ui/dialog.h"
#include "platform/ui/pump.h"
#include "platform/ui/ui_backend.h"
#include "resources/UiTables.h"

namespace platform::desktop {
namespace {

using zavo_resources::ControlKind;

// Shows a ui::Dialog as a GTK toplevel window built from its template. Clicks, Escape and the
// close box all write a button id into pressed_, and WaitForPress pumps messages until that id is
// nonzero or its caller stops it.
class GtkDialogView : public ui::DialogView {
public:
    // The order matters here. The window is styled and filled by Build, then its handlers are
    // connected and it is shown. Only at the end is it registered as an open window, so TopWindow
    // and WindowOfDialog(dialog.Id()) never hand out a half-built window.
    GtkDialogView(ui::Dialog& dialog, const zavo_resources::Dialog& t)
        : dialog_(dialog), t_(t), held_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
        window_ = held_.window();
        gtk_window_set_title(window_, dialog.Caption().c_str());
        gtk_window_set_modal(window_, TRUE);
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        // A dialog, as the window manager should treat it: of the template's size, which the
        // user cannot change, and, when the program's main window owns it (the framework makes
        // that the owner of a dialog without a parent), not a window of its own in the taskbar.
        gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_window_set_resizable(window_, FALSE);
        ui::App* app = ui::App::Current();
        // The window stays out of the taskbar only while the app's main window is set.
        if (app && app->mainWnd.load()) gtk_window_set_skip_taskbar_hint(window_, TRUE);
        // The close box is offered only when the template's style has kDialogSystemMenu.
        gtk_window_set_deletable(window_, (t.style & zavo_resources::kDialogSystemMenu) != 0);
        if (GtkWindow* owner = TopWindow()) gtk_window_set_transient_for(window_, owner);
        Build();
        g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);
        gtk_widget_show_all(GTK_WIDGET(window_));
        // Focus can be grabbed only after show_all has made the button visible.
        if (defaultButton_) gtk_widget_grab_focus(defaultButton_);
        open_.emplace(window_, dialog.Id());
    }
    // The destructor body runs before members are destroyed, so open_ and held_ still hold the
    // window here. Disconnecting every handler bound to this view keeps the window's destruction
    // from calling into a half-destroyed object.
    ~GtkDialogView() override {
        // Nothing of the window calls back into a view that is going.
        g_signal_handlers_disconnect_by_data(window_, this);
        // Button handlers are bound on the buttons themselves, not on the window, so they must be
        // disconnected one by one.
        for (const auto& [id, button] : buttons_) g_signal_handlers_disconnect_by_data(button, this);
    }

    // Unknown ids are ignored. Static controls are never in widgets_, so they cannot be changed
    // after Build.
    void SetText(int id, const std::string& text) override {
        auto it = widgets_.find(id);
        if (it == widgets_.end()) return;
        // A list's entry in widgets_ is its scrolled window, which is neither label nor button, so
        // SetText does nothing for it.
        if (GTK_IS_LABEL(it->second))
            gtk_label_set_text(GTK_LABEL(it->second), text.c_str());
        else if (GTK_IS_BUTTON(it->second))
            gtk_button_set_label(GTK_BUTTON(it->second), text.c_str());
    }
    void SetEnabled(int id, bool enabled) override {
        auto it = widgets_.find(id);
        if (it != widgets_.end()) gtk_widget_set_sensitive(it->second, enabled);
    }
    // Rebuilds the list's columns and rows from the dialog's current data.
    void ListChanged(int id) override {
        auto it = lists_.find(id);
        if (it != lists_.end()) Fill(id, GTK_TREE_VIEW(it->second));
    }
    Press WaitForPress(const std::function<bool()>& stop) override {
        // The press is cleared first, so a click that came before this call is not reported. Zero
        // means no press.
        pressed_ = 0;
        ui::PumpRules rules;
        rules.done = [&] { return pressed_ != 0 || stop(); };
        ui::Pump(rules);
        if (pressed_ != 0) return {pressed_, AnswerSource::Desktop};
        // With no press, the source tells whether the questions ended or the wait was closed.
        return {0, QuestionsEnded() ? AnswerSource::Ended : AnswerSource::Closed};
    }

private:
    void Build() {
        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        gtk_container_set_border_width(GTK_CONTAINER(column), 12);
        // Asks for twice the template's width and height.
        gtk_widget_set_size_request(column, t_.cx * 2, t_.cy * 2);
        gtk_container_add(GTK_CONTAINER(window_), column);
        // Rows: a control joins the row whose vertical extent it overlaps.
        std::vector<std::vector<const zavo_resources::DialogControl*>> rows;
        int rowTop = 0, rowBottom = -1;
        std::vector<const zavo_resources::DialogControl*> sorted;
        for (std::size_t i = 0; i < t_.count; ++i) sorted.push_back(&t_.controls[i]);
        // A stable sort keeps controls with the same y in template order.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](auto* a, auto* b) { return a->y < b->y; });
        for (const auto* c : sorted) {
            // A control starts a new row when its top is at or below the current row's bottom. For
            // example, A (y=10, cy=14) opens a row spanning 10 to 24. B (y=12, cy=8) overlaps it
            // and joins, with the bottom staying 24. C (y=24) starts a new row.
            if (rows.empty() || c->y >= rowBottom) {
                rows.emplace_back();
                rowTop = c->y;
                rowBottom = c->y + c->cy;
            }
            // A taller control that joins stretches the row, so later controls are compared with
            // the new bottom.
            rowBottom = std::max(rowBottom, c->y + c->cy);
            (void)rowTop;
            rows.back().push_back(c);
        }
        for (auto& row : rows) {
            std::stable_sort(row.begin(), row.end(), [](auto* a, auto* b) { return a->x < b->x; });
            // A row made only of buttons becomes a button box aligned to the end, like a dialog's
            // action area.
            const bool buttons = std::all_of(row.begin(), row.end(), [](auto* c) {
                return c->kind == ControlKind::Button || c->kind == ControlKind::DefaultButton;
            });
            const bool list = std::any_of(row.begin(), row.end(),
                                          [](auto* c) { return c->kind == ControlKind::ListView; });
            GtkWidget* line = buttons ? gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL)
                                      : gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
            if (buttons) {
                gtk_button_box_set_layout(GTK_BUTTON_BOX(line), GTK_BUTTONBOX_END);
                gtk_box_set_spacing(GTK_BOX(line), 6);
            }
            for (const auto* c : row) Add(GTK_BOX(line), *c);
            // Only a row holding a list expands in the column, so the list takes any spare height.
            gtk_box_pack_start(GTK_BOX(column), line, list, list, 0);
        }
    }

    void Add(GtkBox* line, const zavo_resources::DialogControl& c) {
        GtkWidget* w = nullptr;
        // Icons and buttons keep their natural size; other controls share the row's width.
        bool expand = true;
        switch (c.kind) {
        case ControlKind::Icon: {
            // A text "#123" picks icon 123. A non-number after '#' gives 0 from strtoul, and any
            // other text gives the main frame icon.
            const unsigned id = c.text && c.text[0] == '#' ? std::strtoul(c.text + 1, nullptr, 10)
                                                           : zavo_resources::IDR_MAINFRAME;
            GdkPixbuf* pixbuf = IconPixbuf(id, 48);
            w = pixbuf ? gtk_image_new_from_pixbuf(pixbuf) : gtk_image_new();
            // The image takes its own reference to the pixbuf, so the one from IconPixbuf is
            // dropped here.
            if (pixbuf) g_object_unref(pixbuf);
            expand = false;
            break;
        }
        case ControlKind::Text: {
            // Static text comes from the template; a control with an id shows the dialog's current
            // text for it.
            const std::string text = c.id == zavo_resources::kControlStatic
                                         ? (c.text ? c.text : "")
                                         : dialog_.GetDlgItemText(c.id);
            w = gtk_label_new(text.c_str());
            float x = 0.0f;
            if (c.style & zavo_resources::kStyleCenter) x = 0.5f;
            // Right alignment wins when both style bits are set.
            if (c.style & zavo_resources::kStyleRight) x = 1.0f;
            gtk_label_set_xalign(GTK_LABEL(w), x);
            gtk_label_set_line_wrap(GTK_LABEL(w), TRUE);
            break;
        }
        case ControlKind::EtchedLine: w = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL); break;
        case ControlKind::ListView: {
            GtkWidget* view = gtk_tree_view_new();
            gtk_tree_view_set_headers_clickable(GTK_TREE_VIEW(view), FALSE);
            gtk_tree_view_set_enable_search(GTK_TREE_VIEW(view), FALSE);
            // A table to read, not to choose from.
            gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)),
                                        GTK_SELECTION_NONE);
            Fill(c.id, GTK_TREE_VIEW(view));
            // lists_ keeps the tree view for Fill, while the scrolled window is what gets packed
            // and stored in widgets_.
            lists_[c.id] = view;
            w = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(w), GTK_SHADOW_IN);
            gtk_container_add(GTK_CONTAINER(w), view);
            gtk_widget_set_vexpand(w, TRUE);
            break;
        }
        case ControlKind::Button:
        case ControlKind::DefaultButton: {
            w = gtk_button_new_with_label(dialog_.GetDlgItemText(c.id).c_str());
            // The id is kept on the widget so that the shared OnClicked handler can tell buttons
            // apart.
            g_object_set_data(G_OBJECT(w), "zavo-id", GINT_TO_POINTER(c.id));
            g_signal_connect(w, "clicked", G_CALLBACK(OnClicked), this);
            if (c.kind == ControlKind::DefaultButton) {
                gtk_widget_set_can_default(w, TRUE);
                gtk_window_set_default(window_, w);
                defaultButton_ = w;
            }
            buttons_[c.id] = w;
            expand = false;
            break;
        }
        }
        if (!w) return;
        if (c.id != zavo_resources::kControlStatic) {
            widgets_[c.id] = w;
            // A list stays sensitive even when the dialog disables it, so it can still be scrolled
            // and read.
            gtk_widget_set_sensitive(
                w, dialog_.IsDlgItemEnabled(c.id) || c.kind == ControlKind::ListView);
        }
        gtk_box_pack_start(line, w, expand, expand, 0);
    }

    // The list's columns and rows as the dialog holds them now.
    void Fill(int id, GtkTreeView* view) {
        ui::ListView* list = dialog_.GetListView(id);
        if (!list) return;
        // Old columns are removed first so that a refill does not add a second set.
        while (GtkTreeViewColumn* old = gtk_tree_view_get_column(view, 0))
            gtk_tree_view_remove_column(view, old);
        // The store always has at least one string column. With no list columns the rows still
        // fill it, but no view column shows it.
        const int columns = std::max(1, list->GetColumnCount());
        std::vector<GType> types(static_cast<std::size_t>(columns), G_TYPE_STRING);
        GtkListStore* store = gtk_list_store_newv(columns, types.data());
        for (int row = 0; row < list->GetItemCount(); ++row) {
            GtkTreeIter at;
            gtk_list_store_append(store, &at);
            for (int col = 0; col < columns; ++col) {
                const std::string text = list->GetItemText(row, col);
                gtk_list_store_set(store, &at, col, text.c_str(), -1);
            }
        }
        // The view holds its own reference to the store, so this function's reference is dropped.
        gtk_tree_view_set_model(view, GTK_TREE_MODEL(store));
        g_object_unref(store);
        for (int col = 0; col < list->GetColumnCount(); ++col) {
            GtkCellRenderer* cell = gtk_cell_renderer_text_new();
            GtkTreeViewColumn* column = gtk_tree_view_column_new_with_attributes(
                list->ColumnHeading(col).c_str(), cell, "text", col, nullptr);
            gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_AUTOSIZE);
            gtk_tree_view_column_set_resizable(column, TRUE);
            gtk_tree_view_append_column(view, column);
        }
    }

    // Escape and the close box: Cancel where the dialog has an enabled one; a dialog without a
    // Cancel button (the version dialog) ends with it as well.
    void PressCancel() {
        auto it = buttons_.find(IDCANCEL);
        // Without a Cancel button the dialog still ends with IDCANCEL. A Cancel button that is
        // present but disabled makes Escape and the close box do nothing.
        if (it == buttons_.end() || gtk_widget_get_sensitive(it->second)) pressed_ = IDCANCEL;
    }

    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<GtkDialogView*>(self)->PressCancel();
        // Returning TRUE stops GTK from destroying the window; the window goes with the view.
        return TRUE;  // the dialog ends the window itself
    }
    static gboolean OnKey(GtkWidget* window, GdkEventKey* event, gpointer data) {
        auto* self = static_cast<GtkDialogView*>(data);
        if (event->keyval == GDK_KEY_Escape) {
            self->PressCancel();
            return TRUE;
        }
        if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
            // A focused button takes its own Enter; elsewhere Enter is the default button's.
            GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
            // Returning FALSE lets a focused button handle Enter as its own click.
            if (focus && GTK_IS_BUTTON(focus)) return FALSE;
            // A disabled default button leaves Enter unhandled.
            if (self->defaultButton_ && gtk_widget_get_sensitive(self->defaultButton_)) {
                gtk_widget_activate(self->defaultButton_);
                return TRUE;
            }
        }
        return FALSE;
    }
    static void OnClicked(GtkButton* button, gpointer data) {
        auto* self = static_cast<GtkDialogView*>(data);
        self->pressed_ = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "zavo-id"));
    }

    ui::Dialog& dialog_;
    // A reference to the template, which must outlive the view.
    const zavo_resources::Dialog& t_;
    HeldWidget held_;
    GtkWindow* window_ = nullptr;
    // Optional so that registration can wait until the constructor has finished building.
    std::optional<OpenWindow> open_;  // from the end of the construction
    GtkWidget* defaultButton_ = nullptr;
    std::map<int, GtkWidget*> widgets_;
    std::map<int, GtkWidget*> buttons_;
    std::map<int, GtkWidget*> lists_;
    int pressed_ = 0;
};

}  // namespace

std::unique_ptr<ui::DialogView> OpenDialogWindow(ui::Dialog& dialog) {
    const zavo_resources::Dialog* t = zavo_resources::FindDialog(dialog.TemplateId());
    // A dialog without its template never gets this far (Dialog::DoModal).
    if (!t) return ui::HeadlessBackend().OpenDialog(dialog);
    return std::make_unique<GtkDialogView>(dialog, *t);
}

}  // namespace platform::desktop
