import QtQuick
import QtQuick.Controls.Basic

// A name from outside the agent on one line, as plain text: cut at the end where its row has no more
// room, and shown whole while the pointer rests on it.
Label {
    id: name
    textFormat: Text.PlainText
    elide: Text.ElideRight
    maximumLineCount: 1
    color: dashboard.primary

    HoverHandler { id: hover }
    ToolTip {
        id: whole
        objectName: "wholeName"
        visible: hover.hovered && name.truncated
        text: name.text
        contentItem: Text {
            text: whole.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: whole.font
            color: whole.palette.toolTipText
        }
    }
}
