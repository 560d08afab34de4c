import QtQuick
import QtQuick.Controls.Basic

// The stock button with its text drawn as plain text: for a text that is not one of the agent's own
// (a name or a count inside it), which the stock label would read as markup.
Button {
    id: button
    contentItem: Label {
        textFormat: Text.PlainText
        text: button.text
        font: button.font
        color: button.highlighted ? button.palette.brightText : button.palette.buttonText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
