# openpyxl: a workbook written and read back (XML through its templates,
# styles, formulas, charts).
import io

from openpyxl import Workbook, load_workbook
from openpyxl.chart import BarChart, Reference
from openpyxl.styles import Font

book = Workbook()
sheet = book.active
sheet.title = "Sales"
sheet.append(["city", "sales"])
for row in (["Oslo", 10], ["Lima", 7], ["Kyiv", 12]):
    sheet.append(row)
sheet["A1"].font = Font(bold=True)
sheet["B5"] = "=SUM(B2:B4)"
chart = BarChart()
chart.add_data(Reference(sheet, min_col=2, min_row=1, max_row=4), titles_from_data=True)
sheet.add_chart(chart, "D2")
buffer = io.BytesIO()
book.save(buffer)
again = load_workbook(io.BytesIO(buffer.getvalue()))
print(again.sheetnames, [[c.value for c in r] for r in again["Sales"].iter_rows()])
print(again["Sales"]["A1"].font.b, len(buffer.getvalue()) > 1000)
